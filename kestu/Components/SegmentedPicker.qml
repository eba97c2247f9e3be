import QtQuick
import Kestu.Components

// The tabs style of a picker (the "Summary" / "Transcription" tabs of a completed meeting): one
// glass capsule holding a segment per option, the selected one raised.
//
//     SegmentedPicker {
//         options: [{ value: "summary", text: qsTr("Summary"), symbol: "sparkles" },
//                   { value: "transcript", text: qsTr("Transcription"), symbol: "text.bubble" }]
//         currentValue: window.selectedTab
//         onActivated: (value) => window.selectedTab = value
//     }
//
// Each segment shows its symbol (when given) before its text. It shows `currentValue` as given and
// reports a choice through `activated(value)`.
Rectangle {
    id: picker

    // [{ value, text, symbol (optional) }] in display order.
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
    // A stop of the Tab chain (a click does not take the focus): the left and right arrow keys
    // choose the option before or after the current one.
    activeFocusOnTab: true
    Keys.onLeftPressed: (event) => { step(-1); event.accepted = true }
    Keys.onRightPressed: (event) => { step(1); event.accepted = true }
    function step(offset) {
        let index = -1
        for (let i = 0; i < options.length; ++i)
            if (options[i].value === currentValue) index = i
        const next = index + offset
        if (index >= 0 && next >= 0 && next < options.length) activated(options[next].value)
    }
    FocusRing {
        shown: picker.activeFocus
        radius: height / 2
    }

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
                implicitWidth: Math.max(72, label.implicitWidth + 28)
                implicitHeight: label.implicitHeight + 8
                radius: height / 2
                color: selected ? (Theme.isDark ? Qt.rgba(1, 1, 1, 0.2) : Theme.white) : "transparent"
                border.width: selected ? 1 : 0
                border.color: Theme.glassBorder
                Behavior on color { ColorAnimation { duration: Theme.duration(150) } }
                Accessible.role: Accessible.PageTab
                Accessible.name: modelData.text
                Accessible.selected: selected

                Row {
                    id: label
                    anchors.centerIn: parent
                    spacing: 5
                    Symbol {
                        objectName: "segmentSymbol"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: name !== ""
                        name: segment.modelData.symbol !== undefined ? segment.modelData.symbol : ""
                        size: Theme.bodySize + 2
                        color: Theme.text
                    }
                    Text {
                        objectName: "segmentTitle"
                        anchors.verticalCenter: parent.verticalCenter
                        text: segment.modelData.text
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.pixelSize: Theme.bodySize
                        font.weight: segment.selected ? Font.DemiBold : Font.Normal
                    }
                }
                TapHandler {
                    enabled: picker.enabled
                    onTapped: picker.activated(segment.modelData.value)
                }
            }
        }
    }
}
