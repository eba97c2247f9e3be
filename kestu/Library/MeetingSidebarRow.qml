import QtQuick
import QtQuick.Layouts
import Kestu.Components
import Kestu.Library

// One meeting in the sidebar: the status icon, the title and one line that tells the status or,
// for a completed meeting, when it started. It holds no state and calls nothing; the sidebar
// draws the selection and owns the context menu. A selected row draws its symbols in the
// primary colour instead of the status colour. The duration and a failure message are never
// shown here.
Item {
    id: row

    property var meeting: null
    property bool isSelected: false

    readonly property string status: meeting && meeting.isValid ? meeting.status : ""
    // The symbol of the status; "" for the progress indicator of a processing meeting.
    readonly property string symbolName: {
        switch (status) {
        case "recording": return "record.circle.fill"
        case "completed": return "checkmark.circle.fill"
        case "failed":
        case "interrupted": return "exclamationmark.triangle.fill"
        default: return ""
        }
    }
    readonly property color statusColor: {
        switch (status) {
        case "recording": return Theme.red
        case "completed": return Theme.green
        case "failed":
        case "interrupted": return Theme.orange
        default: return Theme.text
        }
    }
    readonly property color symbolColor: isSelected ? Theme.text : statusColor
    readonly property string subtitle: {
        switch (status) {
        case "recording": return "Recording"
        case "processing": return "Creating transcript"
        case "completed": return LibraryText.mediumDateShortTime(meeting.startedAt)
        case "failed": return "Transcription failed"
        case "interrupted": return "Interrupted"
        default: return ""
        }
    }
    readonly property alias titleItem: titleText
    readonly property alias subtitleItem: subtitleText
    readonly property alias statusSymbol: statusSymbol
    readonly property alias progressIndicator: progress
    readonly property alias outgoingIcon: outgoing
    readonly property alias iconTransition: iconTransition
    // The icon the status asks for: a symbol name, "processing" for the indicator, "" for none.
    readonly property string iconKey: status === "processing" ? "processing" : symbolName

    QtObject {
        id: shown
        property string key: ""
        property color color: Theme.text
    }
    Component.onCompleted: {
        shown.key = iconKey
        shown.color = symbolColor
    }
    onSymbolColorChanged: if (iconKey === shown.key) shown.color = symbolColor
    onIconKeyChanged: {
        if (iconKey === shown.key) return
        iconTransition.stop()
        // The first meeting given to the row shows its icon at once: only a change of status moves.
        if (shown.key === "") {
            shown.key = iconKey
            shown.color = symbolColor
            incoming.opacity = 1
            incoming.scale = 1
            return
        }
        outgoing.key = shown.key
        outgoing.color = shown.color
        shown.key = iconKey
        shown.color = symbolColor
        iconTransition.restart()
    }

    implicitWidth: layout.implicitWidth
    implicitHeight: Math.max(44, layout.implicitHeight)

    RowLayout {
        id: layout
        anchors.fill: parent
        spacing: 10

        Item {
            id: iconBox
            objectName: "iconBox"
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            Layout.alignment: Qt.AlignVCenter

            // A change of status animates the old icon out (fading and shrinking) while the new
            // one comes in (fading in and growing), both ways between symbols and the indicator.
            Item {
                id: incoming
                objectName: "incomingIcon"
                anchors.fill: parent

                Symbol {
                    id: statusSymbol
                    objectName: "statusSymbol"
                    anchors.centerIn: parent
                    name: row.symbolName
                    size: 20
                    color: row.symbolColor
                    visible: row.symbolName.length > 0
                }
                ProgressSpinner {
                    id: progress
                    objectName: "processingIndicator"
                    anchors.centerIn: parent
                    width: 14
                    height: 14
                    visible: row.status === "processing"
                    color: Theme.secondaryText
                }
            }
            Item {
                id: outgoing
                objectName: "outgoingIcon"
                // The icon being replaced: a symbol name, "processing", or "" while none leaves.
                property string key: ""
                property color color: Theme.text
                anchors.fill: parent
                visible: key !== ""
                opacity: 0

                Symbol {
                    objectName: "outgoingSymbol"
                    anchors.centerIn: parent
                    visible: outgoing.key !== "processing"
                    name: outgoing.key === "processing" ? "" : outgoing.key
                    size: 20
                    color: outgoing.color
                }
                ProgressSpinner {
                    objectName: "outgoingIndicator"
                    anchors.centerIn: parent
                    width: 14
                    height: 14
                    visible: outgoing.key === "processing"
                    color: Theme.secondaryText
                }
            }
            ParallelAnimation {
                id: iconTransition
                NumberAnimation { target: outgoing; property: "opacity"; from: 1; to: 0; duration: Theme.duration(500); easing.type: Easing.OutCubic }
                NumberAnimation { target: outgoing; property: "scale"; from: 1; to: 0.6; duration: Theme.duration(500); easing.type: Easing.OutCubic }
                NumberAnimation { target: incoming; property: "opacity"; from: 0; to: 1; duration: Theme.duration(500); easing.type: Easing.OutCubic }
                NumberAnimation { target: incoming; property: "scale"; from: 0.6; to: 1; duration: Theme.duration(500); easing.type: Easing.OutCubic }
                onFinished: outgoing.key = ""
            }
        }

        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.alignment: Qt.AlignVCenter

            Text {
                id: titleText
                objectName: "rowTitle"
                Layout.fillWidth: true
                text: row.meeting && row.meeting.isValid ? row.meeting.title : ""
                textFormat: Text.PlainText
                font.pixelSize: Theme.bodySize
                color: Theme.text
                maximumLineCount: 1
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
            Text {
                id: subtitleText
                objectName: "rowSubtitle"
                Layout.fillWidth: true
                text: row.subtitle
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                maximumLineCount: 1
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
        }
    }
}
