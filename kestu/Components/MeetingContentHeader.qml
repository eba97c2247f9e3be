import QtQuick
import QtQuick.Layouts
import Kestu.Components

// The head of a completed meeting's two tabs: the title (title-2, semibold) over a metadata line
// (caption, secondary), then a row of the model picker slot, the main asynchronous action and,
// at the trailing edge, "Copy" (the pickers go on a row of their own where the three do not fit).
// It holds no state and knows no view model.
//
//     MeetingContentHeader {
//         title: "Summary"; metadata: "llama3 · 3 minutes ago"
//         actionTitle: "Regenerate"; actionHelp: "Write the summary again"
//         isActionDisabled: !canSummarize
//         action: () => viewModel.generateSummary(meetingID)   // a Promise or PendingOperation
//         onCopy: clipboard.copy(markdown)
//         modelPicker: [ TranscriptionModelPicker { … }, TranscriptionLanguagePicker { … } ]
//     }
//
// The title, metadata and action title are shown verbatim; "Copy" and its help ("Copy %1" with
// the title in lower case) are translated.
ColumnLayout {
    id: header

    property string title
    property string metadata
    property string actionTitle
    property string actionHelp
    property bool isActionDisabled: false
    // The main action: see VButton.action.
    property var action: null
    // The views of the model-picker slot (laid out in a row, 10 px apart).
    property alias modelPicker: pickerSlot.data

    // The user pressed "Copy".
    signal copy()

    readonly property alias actionButton: actionButton
    readonly property alias copyButton: copyButton

    spacing: 10

    ColumnLayout {
        spacing: 3
        Layout.fillWidth: true
        Text {
            objectName: "title"
            Layout.fillWidth: true
            text: header.title
            textFormat: Text.PlainText
            font.pixelSize: Theme.title2Size
            font.weight: Font.DemiBold
            color: Theme.text
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "metadata"
            Layout.fillWidth: true
            text: header.metadata
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
    }

    // One row when it fits: the pickers, the action, a spacer and "Copy" at the trailing edge.
    // In a narrower column (the smallest window with the widest sidebar) the pickers take a row
    // of their own above the buttons, so that nothing is cut off at the window's edge.
    GridLayout {
        id: actionRow
        objectName: "actionRow"
        readonly property real oneRowWidth: pickerSlot.implicitWidth + actionButton.implicitWidth
                                            + copyButton.implicitWidth + 3 * columnSpacing
        readonly property bool wraps: pickerSlot.children.length > 0 && width < oneRowWidth
        columns: wraps ? 3 : 4
        columnSpacing: 10
        rowSpacing: 10
        Layout.fillWidth: true
        // As narrow as the wrapped rows allow: a layout's own minimum would be the one row's
        // width, and the header would never become narrow enough to wrap.
        Layout.minimumWidth: Math.max(pickerSlot.implicitWidth, actionButton.implicitWidth + copyButton.implicitWidth + 2 * columnSpacing)

        Row {
            id: pickerSlot
            spacing: 10
            Layout.alignment: Qt.AlignVCenter
            Layout.columnSpan: actionRow.wraps ? 3 : 1
        }
        VButton {
            id: actionButton
            objectName: "actionButton"
            Layout.alignment: Qt.AlignVCenter
            title: header.actionTitle
            help: header.actionHelp
            enabled: !header.isActionDisabled
            action: header.action
        }
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
        }
        VButton {
            id: copyButton
            objectName: "copyButton"
            Layout.alignment: Qt.AlignVCenter
            title: qsTr("Copy")
            symbol: "doc.on.doc"
            help: qsTr("Copy %1").arg(header.title.toLowerCase())
            action: () => { header.copy() }
        }
    }
}
