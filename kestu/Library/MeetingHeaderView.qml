import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestu.Components
import Kestu.Library

// The top of the detail pane: the editable title (the view model's `renameTitle`; Return renames,
// leaving the field or Escape commits nothing), the start date and duration, and the avatars of
// the people assigned to the meeting's speakers.
//
// While nobody edits it the field shows the stored title: an edit left with Tab stays in
// `renameTitle` (the field shows it again when it takes the focus back) but is not shown as if it
// were the meeting's name; Escape drops the edit.
RowLayout {
    id: header

    required property var meeting
    required property var viewModel

    readonly property bool isRecording: meeting ? meeting.status === "recording" : false
    readonly property alias titleField: titleField
    readonly property alias shownTitle: shownTitle
    readonly property alias dateText: dateLabel.text
    readonly property alias durationText: durationLabel.text
    readonly property alias avatars: avatars

    spacing: 16

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 10

        TextField {
            id: titleField
            objectName: "meetingTitleField"
            Layout.fillWidth: true
            placeholderText: qsTr("Meeting title")
            Accessible.name: qsTr("Meeting title")
            text: header.viewModel ? header.viewModel.renameTitle : ""
            enabled: !header.isRecording
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
            // While nobody edits it, the title is drawn by the text below, which elides it.
            color: activeFocus ? Theme.text : "transparent"
            // No border or fill of its own; the ring shows where the keyboard is.
            background: Item { FocusRing { shown: titleField.activeFocus; gap: 5; radius: 6 } }
            leftPadding: 0
            rightPadding: 0
            topPadding: 0
            bottomPadding: 0
            selectByMouse: true
            onTextEdited: if (header.viewModel) header.viewModel.renameTitle = text
            // Submitting renames, also an unchanged title; nothing else commits.
            onAccepted: if (header.viewModel) header.viewModel.renameSelectedMeeting()
            Keys.onEscapePressed: (event) => {
                if (header.viewModel && header.meeting) header.viewModel.renameTitle = header.meeting.title
                focus = false
                event.accepted = true
            }
            // A title longer than the field shows its beginning while nobody edits it.
            onTextChanged: if (!activeFocus) cursorPosition = 0
            onActiveFocusChanged: if (!activeFocus) cursorPosition = 0

            // A title longer than the field ends in "…" rather than at the field's edge.
            Text {
                id: shownTitle
                objectName: "meetingTitleText"
                anchors.fill: parent
                visible: !titleField.activeFocus
                text: header.meeting ? header.meeting.title : titleField.text
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font: titleField.font
                color: Theme.text
                Accessible.ignored: true
            }
        }

        RowLayout {
            spacing: 10
            Row {
                spacing: 4
                Symbol { name: "calendar"; size: Theme.calloutSize + 2; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    id: dateLabel
                    objectName: "meetingDateText"
                    text: header.meeting ? LibraryText.mediumDateShortTime(header.meeting.startedAt) : ""
                    font.pixelSize: Theme.calloutSize
                    color: Theme.secondaryText
                    textFormat: Text.PlainText
                }
            }
            Row {
                spacing: 4
                Symbol { name: "clock"; size: Theme.calloutSize + 2; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    id: durationLabel
                    objectName: "meetingDurationText"
                    // Only a recording meeting reads the clock.
                    text: LibraryText.clock(header.isRecording ? (header.viewModel ? header.viewModel.recordingElapsed : 0)
                                                               : (header.meeting ? header.meeting.duration : 0))
                    font.family: Theme.clockFontFamily
                    font.pixelSize: Theme.calloutSize
                    color: Theme.secondaryText
                    textFormat: Text.PlainText
                }
            }
        }
    }

    SpeakerAvatarsView {
        id: avatars
        Layout.alignment: Qt.AlignVCenter
        // The header always shows the selected meeting, whose people the view model keeps up to date.
        speakers: header.viewModel ? header.viewModel.peopleInSelectedMeeting : []
    }
}
