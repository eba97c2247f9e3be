import QtQuick
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews
import Kestu.TestSupport

TestCase {
    id: testCase
    name: "Content"
    width: 760
    height: 560
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component {
        id: contentComponent
        MeetingContentView {
            width: testCase.width
            height: testCase.height
            summaryViewSource: Qt.resolvedUrl("standins/SummaryStandIn.qml")
            transcriptViewSource: Qt.resolvedUrl("standins/TranscriptStandIn.qml")
        }
    }
    Component { id: recordingComponent; MeetingRecordingView { width: 400; height: 400 } }

    property var fixture
    property var viewModel

    function make(meetings) {
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create()
        return fixture.setMeetings(meetings)
    }
    function content(props) {
        viewModel.selectedMeetingID = props.meeting.id
        viewModel.refreshSelection()
        const view = createTemporaryObject(contentComponent, testCase, props)
        waitForRendering(view)
        return view
    }

    function test_theStatusChoosesTheViewAndItsInset() {
        const rows = [
            { status: "recording", kind: "MeetingRecordingView", inset: 20 },
            { status: "processing", kind: "MeetingProcessingView", inset: 20 },
            { status: "completed", kind: "CompletedMeetingView", inset: 0 },
            { status: "failed", kind: "FailedMeetingView", inset: 20 },
            { status: "interrupted", kind: "FailedMeetingView", inset: 20 },
        ]
        for (const r of rows) {
            make([{ title: r.status, status: r.status }])
            const view = content({ meeting: viewModel.meetings[0], viewModel: viewModel })
            verify(String(view.shownView).indexOf(r.kind) === 0, r.status + ": " + view.shownView)
            const x = view.shownView.mapToItem(view, 0, 0).x
            compare(x, r.inset, r.status)
            compare(view.width - view.shownView.width - x, r.inset, r.status)
        }
    }

    function test_processingShowsTheStageTexts() {
        make([{ title: "Working", status: "processing" }])
        const view = content({ meeting: viewModel.meetings[0], viewModel: viewModel })
        compare(view.shownView.messageText, "Preparing the saved recording…")
        const stages = ["Preparing audio and offline models…", "Transcribing and detecting speakers…", "Assembling transcript…"]
        for (let i = 0; i < 3; ++i) {
            fixture.reportTranscriptionStage(i + 1)
            tryCompare(view.shownView, "messageText", stages[i])
        }
    }

    function test_theRecordingClock() {
        const rows = [[59, "00:59"], [3725, "01:02:05"], [-3, "00:00"], [0, "00:00"], [3600, "01:00:00"]]
        for (const r of rows) {
            const view = createTemporaryObject(recordingComponent, testCase, { elapsed: r[0] })
            compare(view.clockText, r[1], String(r[0]))
        }
    }

    function test_reduceMotionRemovesOnlyThePulse() {
        let stops = 0
        const view = createTemporaryObject(recordingComponent, testCase, {
            reduceMotion: false, onStopAction: function() { stops++ } })
        verify(view.isBreathing)
        verify(view.isPulsing)
        view.reduceMotion = true
        verify(view.isBreathing)
        verify(!view.isPulsing)
        compare(view.stopButton.title, "Stop Recording")
        compare(view.stopButton.configuration.backgroundColor, Theme.redFill)
        mouseClick(view.stopButton)
        compare(stops, 1)
    }

    function test_theRecordingViewOnlyAsksTheWindowToStop() {
        make([{ title: "Live", status: "recording", recordingAssetName: null }])
        let asked = 0
        const view = content({ meeting: viewModel.meetings[0], viewModel: viewModel,
                               onStopMeetingAction: function() { asked++ } })
        mouseClick(findChild(view, "recordingStopButton"))
        compare(asked, 1)
        fixture.settle()
        compare(fixture.calls("stop"), 0)
    }

    // The failed view.
    function test_theFailedViewsTitleMessageAndRetry() {
        const rows = [
            { status: "interrupted", failureMessage: "The microphone went away", title: "Meeting Interrupted",
              message: "The microphone went away", retry: true },
            { status: "failed", failureMessage: "Model missing", title: "Transcription Failed", message: "Model missing", retry: true },
            { status: "failed", failureMessage: null, title: "Transcription Failed",
              message: "The meeting could not be completed", retry: true },
            { status: "failed", failureMessage: "", title: "Transcription Failed", message: "", retry: true },
            { status: "failed", failureMessage: "Nothing captured", recordingAssetName: null,
              title: "Transcription Failed", message: "Nothing captured", retry: false },
        ]
        for (const r of rows) {
            const spec = { title: "M", status: r.status, failureMessage: r.failureMessage }
            if (r.recordingAssetName === null) spec.recordingAssetName = null
            make([spec])
            const view = content({ meeting: viewModel.meetings[0], viewModel: viewModel }).shownView
            compare(view.titleItem.text, r.title)
            compare(view.message, r.message)
            compare(view.retryButton.visible, r.retry, JSON.stringify(r))
            compare(view.modelPicker.visible, r.retry)
            compare(view.languagePicker.visible, r.retry)
        }
    }

    function test_retryRunsTheViewModelsRetry() {
        make([{ title: "M", status: "failed", failureMessage: "x" }])
        const view = content({ meeting: viewModel.meetings[0], viewModel: viewModel }).shownView
        compare(view.retryButton.title, "Retry Transcription")
        mouseClick(view.retryButton)
        tryVerify(() => fixture.calls("retry") === 1)
    }

    function test_aFailedModelChangeShowsItsErrorAndAChangeDisablesTheControls() {
        const ids = make([{ title: "M", status: "failed", failureMessage: "Stored failure" },
                          { title: "Other", status: "failed", failureMessage: "x" }])
        const view = content({ meeting: viewModel.meetings[0], viewModel: viewModel }).shownView
        fixture.fail("selectModel", "The model is not downloaded")
        viewModel.selectTranscriptionModel("whisperSmall")
        tryCompare(view, "message", "The model is not downloaded")
        fixture.fail("selectModel", null)
        // While a change of this meeting runs, the pickers and retry are disabled.
        fixture.hold("selectModel", true)
        viewModel.selectTranscriptionModel("whisperSmall")
        tryCompare(view, "isSelectingConfiguration", true)
        verify(view.modelPicker.isDisabled)
        verify(view.languagePicker.isDisabled)
        verify(!view.retryButton.enabled)
        fixture.hold("selectModel", false)
        tryCompare(view, "isSelectingConfiguration", false)
        verify(view.retryButton.enabled)
        // A change for another meeting leaves this one's controls alone.
        viewModel.selectedMeetingID = ids[1]
        fixture.hold("selectModel", true)
        viewModel.selectTranscriptionModel("whisperSmall")
        fixture.settle()
        verify(!view.isSelectingConfiguration)
        fixture.hold("selectModel", false)
    }

    // The completed view.
    function test_theCompletedViewPassesTheTabAndTheTranscriptInputs() {
        const ids = make([{ title: "Done", transcript: [{ speaker: 1, text: "hello there" }],
                            summary: { overview: "We agreed." } },
                          { title: "Other" }])
        let section = "summary"
        const view = content({ meeting: viewModel.meetings[0], viewModel: viewModel,
                               selectedCompletedSection: section,
                               selectCompletedSection: function(s) { section = s } })
        const completed = view.shownView
        compare(completed.content.objectName, "summaryStandIn")
        compare(completed.content.meeting.id, ids[0])
        mouseClick(findChild(completed.tabs, "segment:transcript"))
        compare(section, "transcript")
        // The window holds the tab; it stays when another meeting is shown.
        view.selectedCompletedSection = "transcript"
        compare(completed.content.objectName, "transcriptStandIn")
        const transcript = completed.content
        compare(transcript.meeting.id, ids[0])
        compare(transcript.isRetranscribing, false)
        compare(transcript.retranscriptionProgress, 0)
        compare(transcript.transcriptionError, null)
        compare(transcript.isSelectingConfiguration, false)
        verify(typeof transcript.seekAction === "function")
        // An error for this meeting reaches the transcript view.
        fixture.fail("selectModel", "Cannot use that model")
        transcript.selectModelAction("whisperSmall")
        tryCompare(transcript, "transcriptionError", "Cannot use that model")
        fixture.fail("selectModel", null)
        view.meeting = viewModel.meetings[1]
        compare(view.shownView.content.objectName, "transcriptStandIn")
        compare(view.shownView.content.transcriptionError, null)
    }

    function test_onlyTheMeetingBeingRetranscribedGetsItsProgress() {
        const ids = make([{ title: "Busy", transcript: [{ speaker: 1, text: "a" }], model: "whisperSmall" },
                          { title: "Other", transcript: [{ speaker: 1, text: "b" }] }])
        viewModel.selectedMeetingID = ids[0]
        fixture.hold("retranscribe", true)
        viewModel.retranscribeSelectedMeeting()
        tryCompare(viewModel, "retranscribingMeetingID", ids[0])
        const busy = content({ meeting: viewModel.meetings[0], viewModel: viewModel, selectedCompletedSection: "transcript" })
        tryCompare(busy.shownView.content, "isRetranscribing", true)
        const other = createTemporaryObject(contentComponent, testCase, {
            meeting: viewModel.meetings[1], viewModel: viewModel, selectedCompletedSection: "transcript" })
        compare(other.shownView.content.isRetranscribing, false)
        compare(other.shownView.content.retranscriptionProgress, 0)
        fixture.hold("retranscribe", false)
        tryCompare(viewModel, "retranscribingMeetingID", "")
    }
}
