import QtQuick
import QtQuick.Layouts
import Kestu.Components

// A completed meeting: the playback controls and the "Summary" / "Transcription" tabs over the
// summary view or the transcript view. The tab is the window's (`selectedSection`, "summary" or
// "transcript"); switching writes it back through `selectSection`. Both content views are loaded
// by file name with their inputs; every transcript action goes to the view model.
Item {
    id: view

    required property var meeting
    required property var viewModel
    // "summary" or "transcript".
    property string selectedSection: "summary"
    // function(section): writes the window's tab.
    property var selectSection: null
    // The files of the two content views, relative to this file (tests give stand-ins).
    property url summaryViewSource: "MeetingSummaryView.qml"
    property url transcriptViewSource: "MeetingTranscriptView.qml"

    readonly property string meetingID: meeting ? meeting.id : ""
    readonly property bool isRetranscribing: viewModel && viewModel.retranscribingMeetingID !== ""
        && viewModel.retranscribingMeetingID === meetingID
    readonly property alias content: contentLoader.item
    readonly property alias tabs: tabs
    readonly property alias playbackControls: playbackControls

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 10
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            spacing: 10

            MeetingPlaybackControlsView {
                id: playbackControls
                Layout.fillWidth: true
                viewModel: view.viewModel
            }
            SegmentedPicker {
                id: tabs
                objectName: "meetingContentTabs"
                Layout.alignment: Qt.AlignHCenter
                Accessible.name: qsTr("Meeting content")
                options: [
                    { value: "summary", text: qsTr("Summary"), symbol: "sparkles" },
                    { value: "transcript", text: qsTr("Transcription"), symbol: "text.bubble" }
                ]
                currentValue: view.selectedSection
                onActivated: (value) => {
                    if (view.selectSection) view.selectSection(value)
                    else view.selectedSection = value
                }
            }
        }

        Loader {
            id: contentLoader
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Switching tabs replaces the view: the transcript view's own state starts afresh.
            source: view.selectedSection === "transcript" ? view.transcriptViewSource : view.summaryViewSource
        }
    }

    // Inputs of the summary view.
    Binding { target: contentLoader.item; property: "meeting"; value: view.meeting; when: contentLoader.status === Loader.Ready }
    Binding { target: contentLoader.item; property: "viewModel"; value: view.viewModel; when: contentLoader.status === Loader.Ready }

    // Inputs and actions of the transcript view.
    readonly property bool showsTranscript: contentLoader.status === Loader.Ready && view.selectedSection === "transcript"
    Binding { target: contentLoader.item; property: "people"; value: view.viewModel ? view.viewModel.people : []; when: view.showsTranscript }
    Binding { target: contentLoader.item; property: "models"; value: view.viewModel ? view.viewModel.transcriptionModels : null; when: view.showsTranscript }
    Binding { target: contentLoader.item; property: "isRetranscribing"; value: view.isRetranscribing; when: view.showsTranscript }
    Binding {
        target: contentLoader.item; property: "isSelectingConfiguration"; when: view.showsTranscript
        value: view.viewModel ? view.viewModel.selectingTranscriptionConfigurationMeetingIDs.indexOf(view.meetingID) >= 0 : false
    }
    Binding {
        // The stage, or 0 (none) when another meeting is being retranscribed.
        target: contentLoader.item; property: "retranscriptionProgress"; when: view.showsTranscript
        value: view.isRetranscribing ? view.viewModel.retranscriptionProgress : 0
    }
    Binding {
        // The error text, or null without one.
        target: contentLoader.item; property: "transcriptionError"; when: view.showsTranscript
        value: {
            const errors = view.viewModel ? view.viewModel.transcriptionErrors : null
            return errors && errors[view.meetingID] !== undefined ? errors[view.meetingID] : null
        }
    }
    Binding { target: contentLoader.item; property: "seekAction"; when: view.showsTranscript
        value: function(seconds) { view.viewModel.seek(seconds) } }
    Binding { target: contentLoader.item; property: "selectModelAction"; when: view.showsTranscript
        value: function(modelID) { return view.viewModel.selectTranscriptionModel(modelID) } }
    Binding { target: contentLoader.item; property: "selectLanguageAction"; when: view.showsTranscript
        value: function(languageID) { return view.viewModel.selectTranscriptionLanguage(languageID) } }
    Binding { target: contentLoader.item; property: "retranscribeAction"; when: view.showsTranscript
        value: function() { return view.viewModel.retranscribeSelectedMeeting() } }
    Binding { target: contentLoader.item; property: "assignPersonToUnknownTurnAction"; when: view.showsTranscript
        value: function(personID, turnID) { return view.viewModel.assignPersonToUnknownTurn(personID, turnID) } }
    Binding { target: contentLoader.item; property: "assignPersonAction"; when: view.showsTranscript
        value: function(personID, speakerID) { return view.viewModel.assignPerson(personID ? personID : "", speakerID) } }
    Binding { target: contentLoader.item; property: "addPersonAndAssignAction"; when: view.showsTranscript
        value: function(name, speakerID) { return view.viewModel.addPersonAndAssign(name, speakerID) } }
    Binding { target: contentLoader.item; property: "addPersonAndAssignToUnknownTurnAction"; when: view.showsTranscript
        value: function(name, turnID) { return view.viewModel.addPersonAndAssignToUnknownTurn(name, turnID) } }
}
