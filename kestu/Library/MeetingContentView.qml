import QtQuick
import Kestu.Components
import Kestu.Transcript

// The detail pane below the meeting header: the meeting by its status. Recording: the clock and
// stop request; processing: the transcription stage; completed: the tabs; failed and
// interrupted: the failure with its retry. All but the completed view are inset 20 px at the sides.
Item {
    id: view

    required property var meeting
    required property var viewModel
    // The window's tab of completed meetings and its setter, passed on unchanged.
    property string selectedCompletedSection: "summary"
    property var selectCompletedSection: null
    // The window's stop request (it asks for confirmation first).
    property var onStopMeetingAction: null
    // Stand-ins for the content views in tests.
    property url summaryViewSource: "MeetingSummaryView.qml"
    property url transcriptViewSource: "qrc:/qt/qml/Kestu/Transcript/MeetingTranscriptView.qml"

    readonly property string status: meeting ? meeting.status : ""
    readonly property Item shownView: loader.item

    Loader {
        id: loader
        anchors.fill: parent
        anchors.leftMargin: view.status === "completed" ? 0 : 20
        anchors.rightMargin: view.status === "completed" ? 0 : 20
        sourceComponent: {
            switch (view.status) {
            case "recording": return recordingComponent
            case "processing": return processingComponent
            case "completed": return completedComponent
            case "failed":
            case "interrupted": return failedComponent
            default: return null
            }
        }
    }

    Component {
        id: recordingComponent
        MeetingRecordingView {
            // Only this branch reads the clock, so a tick redraws nothing else.
            elapsed: view.viewModel ? view.viewModel.recordingElapsed : 0
            onStopAction: function() { if (view.onStopMeetingAction) view.onStopMeetingAction() }
        }
    }
    Component {
        id: processingComponent
        MeetingProcessingView {
            progressMessage: view.viewModel ? TranscriptText.stageText(view.viewModel.transcriptionProgress) : ""
        }
    }
    Component {
        id: completedComponent
        CompletedMeetingView {
            meeting: view.meeting
            viewModel: view.viewModel
            selectedSection: view.selectedCompletedSection
            selectSection: function(section) {
                if (view.selectCompletedSection) view.selectCompletedSection(section)
                else view.selectedCompletedSection = section
            }
            summaryViewSource: view.summaryViewSource
            transcriptViewSource: view.transcriptViewSource
        }
    }
    Component {
        id: failedComponent
        FailedMeetingView {
            meeting: view.meeting
            viewModel: view.viewModel
            onRetryAction: function() { return view.viewModel.retryTranscription() }
        }
    }
}
