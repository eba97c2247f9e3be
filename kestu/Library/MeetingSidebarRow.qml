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

            Symbol {
                id: statusSymbol
                objectName: "statusSymbol"
                anchors.centerIn: parent
                name: row.symbolName
                size: 20
                color: row.symbolColor
                visible: row.symbolName.length > 0
                // A change of status fades and scales the new icon in.
                onNameChanged: if (visible) iconIn.restart()
                ParallelAnimation {
                    id: iconIn
                    NumberAnimation { target: statusSymbol; property: "opacity"; from: 0; to: 1; duration: Theme.duration(500); easing.type: Easing.OutCubic }
                    NumberAnimation { target: statusSymbol; property: "scale"; from: 0.6; to: 1; duration: Theme.duration(500); easing.type: Easing.OutCubic }
                }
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
