import QtQuick
import QtQuick.Layouts
import Kestu.Components
import Kestu.Transcript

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
    property url transcriptViewSource: "qrc:/qt/qml/Kestu/Transcript/MeetingTranscriptView.qml"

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
            // The loaded view by its tab: the tab changes before the old view is replaced, and
            // the inputs of one tab must not reach the other tab's view meanwhile. A destroyed
            // view leaves its property null.
            onLoaded: {
                view.summaryItem = view.selectedSection === "transcript" ? null : item
                view.transcriptItem = view.selectedSection === "transcript" ? item : null
            }
        }
    }

    // Inputs of the summary view.
    Binding { target: contentLoader.item; property: "meeting"; value: view.meeting; when: contentLoader.status === Loader.Ready }
    property Item summaryItem: null
    property Item transcriptItem: null
    Binding { target: view.summaryItem; property: "viewModel"; value: view.viewModel; when: view.summaryItem !== null }

    // Inputs and actions of the transcript view.
    readonly property bool showsTranscript: view.transcriptItem !== null
    Binding { target: view.transcriptItem; property: "people"; value: view.viewModel ? view.viewModel.people : []; when: view.showsTranscript }
    Binding { target: view.transcriptItem; property: "models"; value: view.viewModel ? view.viewModel.transcriptionModels : null; when: view.showsTranscript }
    Binding { target: view.transcriptItem; property: "isRetranscribing"; value: view.isRetranscribing; when: view.showsTranscript }
    Binding {
        target: view.transcriptItem; property: "isSelectingConfiguration"; when: view.showsTranscript
        value: view.viewModel ? view.viewModel.selectingTranscriptionConfigurationMeetingIDs.indexOf(view.meetingID) >= 0 : false
    }
    Binding {
        // The stage, or none when another meeting is being retranscribed.
        target: view.transcriptItem; property: "retranscriptionProgress"; when: view.showsTranscript
        value: view.isRetranscribing ? view.viewModel.retranscriptionProgress : MeetingLibraryViewModel.None
    }
    Binding {
        // The error text, or null without one.
        target: view.transcriptItem; property: "transcriptionError"; when: view.showsTranscript
        value: {
            const errors = view.viewModel ? view.viewModel.transcriptionErrors : null
            return errors && errors[view.meetingID] !== undefined ? errors[view.meetingID] : null
        }
    }
    // The transcript view's actions, each wired to one view-model operation.
    function wireTranscriptActions(item) {
        if (!item || view.selectedSection !== "transcript") return
        item.seekAction = function(seconds) { view.viewModel.seek(seconds) }
        item.selectModelAction = function(modelID) { return view.viewModel.selectTranscriptionModel(modelID) }
        item.selectLanguageAction = function(languageID) { return view.viewModel.selectTranscriptionLanguage(languageID) }
        item.retranscribeAction = function() { return view.viewModel.retranscribeSelectedMeeting() }
        item.assignPersonToUnknownTurnAction = function(personID, turnID) {
            return view.viewModel.assignPersonToUnknownTurn(personID, turnID)
        }
        item.assignPersonAction = function(personID, speakerID) {
            return view.viewModel.assignPerson(personID ? personID : "", speakerID)
        }
        item.addPersonAndAssignAction = function(name, speakerID) { return view.viewModel.addPersonAndAssign(name, speakerID) }
        item.addPersonAndAssignToUnknownTurnAction = function(name, turnID) {
            return view.viewModel.addPersonAndAssignToUnknownTurn(name, turnID)
        }
    }
    Connections {
        target: contentLoader
        function onLoaded() { view.wireTranscriptActions(contentLoader.item) }
    }
}
