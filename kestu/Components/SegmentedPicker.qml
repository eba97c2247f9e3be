import QtQuick
import Kestu.Components

// The tabs style of a picker (the "Summary" / "Transcription" tabs of a completed meeting): one
// glass capsule holding a segment per option, the selected one raised.
//
//     SegmentedPicker {
//         options: [{ value: "summary", text: qsTr("Summary") }, { value: "transcript", text: qsTr("Transcription") }]
//         currentValue: window.selectedTab
//         onActivated: (value) => window.selectedTab = value
//     }
//
// It shows `currentValue` as given and reports a choice through `activated(value)`.
Rectangle {
    id: picker

    // [{ value, text }] in display order.
    property var options: []
    property var currentValue
    signal activated(var value)

    implicitWidth: segments.implicitWidth + 4
    implicitHeight: segments.implicitHeight + 4
    radius: height / 2
    color: Theme.glassFill
    border.width: 1
    border.color: Theme.glassBorder
    Accessible.role: Accessible.PageTabList

    Row {
        id: segments
        anchors.centerIn: parent
        Repeater {
            model: picker.options
            delegate: Rectangle {
                id: segment
                required property var modelData
                required property int index
                readonly property bool selected: modelData.value === picker.currentValue

                objectName: "segment:" + modelData.value
                implicitWidth: Math.max(72, title.implicitWidth + 28)
                implicitHeight: title.implicitHeight + 8
                radius: height / 2
                color: selected ? (Theme.isDark ? Qt.rgba(1, 1, 1, 0.2) : Theme.white) : "transparent"
                border.width: selected ? 1 : 0
                border.color: Theme.glassBorder
                Behavior on color { ColorAnimation { duration: Theme.duration(150) } }
                Accessible.role: Accessible.PageTab
                Accessible.name: modelData.text
                Accessible.selected: selected

                Text {
                    id: title
                    anchors.centerIn: parent
                    text: segment.modelData.text
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: Theme.bodySize
                    font.weight: segment.selected ? Font.DemiBold : Font.Normal
                }
                TapHandler {
                    enabled: picker.enabled
                    onTapped: picker.activated(segment.modelData.value)
                }
            }
        }
    }
}
