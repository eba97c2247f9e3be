import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews
import Kestu.TestSupport

// Screenshots of every state of the two columns, as a window shows them: the real rows, summary
// and transcript. They go to the screenshot directory for review.
TestCase {
    id: testCase
    name: "LibraryScreens"
    width: 1000
    height: 640
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component {
        id: screenComponent
        Rectangle {
            id: screen
            property var viewModel
            property string searchText
            property bool isDeleteConfirmationPresented: false
            property bool isStopConfirmationPresented: false
            property bool isPeopleManagementPresented: false
            property bool isPermissionExplanationPresented: false
            property string selectedCompletedSection: "summary"
            property int sidebarWidth: 280
            readonly property alias sidebar: sidebar
            width: testCase.width
            height: testCase.height
            color: Theme.window
            RowLayout {
                anchors.fill: parent
                spacing: 0
                Rectangle {
                    Layout.preferredWidth: screen.sidebarWidth
                    Layout.fillHeight: true
                    color: Qt.darker(Theme.window, 1.04)
                    MeetingLibrarySidebar {
                        id: sidebar
                        anchors.fill: parent
                        viewModel: screen.viewModel
                        host: screen
                    }
                }
                Rectangle { Layout.preferredWidth: 1; Layout.fillHeight: true; color: Theme.separator }
                MeetingLibraryDetail {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    viewModel: screen.viewModel
                    host: screen
                }
            }
            Popup {
                modal: true
                visible: screen.isPermissionExplanationPresented
                anchors.centerIn: parent
                padding: 0
                background: Rectangle { color: Theme.menuBackground; radius: 12; border.color: Theme.separator }
                contentItem: MeetingPermissionExplanationView {}
            }
        }
    }

    property var fixture
    property var viewModel
    property var screen

    function make(meetings) {
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create({ providers: [{ id: "ollama", name: "Ollama",
                                                    models: [{ id: "llama3.2", name: "llama3.2" }] }] })
        fixture.setTranscriptionModels("parakeetTDTv3", "automatic")
        screen = createTemporaryObject(screenComponent, testCase, { viewModel: viewModel })
        return meetings ? fixture.setMeetings(meetings) : []
    }
    function select(id) {
        viewModel.selectedMeetingID = id
        viewModel.refreshSelection()
    }
    function shoot(name) {
        waitForRendering(screen)
        wait(400)
        const path = TestSupport.saveScreenshot(screen, "library-" + name + ".png")
        verify(path.length > 0, name)
    }

    readonly property var library: [
        { title: "Product sync", minutesAgo: 45, duration: 1830, model: "parakeetTDTv3", language: "automatic",
          transcriptModel: "parakeetTDTv3", transcriptLanguage: "en",
          transcript: [{ speaker: 1, text: "Let us start with the launch checklist.", start: 4 },
                       { speaker: 2, text: "Marketing is ready; the docs need one more pass.", start: 11 },
                       { speaker: null, text: "Can everyone hear me?", start: 19 }],
          summary: { overview: "The team agreed to ship the release on Thursday once the documentation review is done.",
                     keyPoints: ["Docs need one more pass"], decisions: ["Ship on Thursday"],
                     actionItems: [{ task: "Finish the documentation review", assignee: "Dana" }],
                     modelID: "llama3.2" },
          summaryModel: { providerID: "ollama", modelID: "llama3.2" } },
        { title: "Design review", minutesAgo: 60 * 3, duration: 2400 },
        { title: "Customer call – Acme", minutesAgo: 60 * 26, duration: 1250 },
        { title: "Hiring debrief", minutesAgo: 60 * 24 * 3, duration: 900 },
        { title: "Quarterly planning", minutesAgo: 60 * 24 * 20, duration: 5400 },
    ]

    function test_screens() {
        make()
        shoot("empty")
        screen.isPermissionExplanationPresented = true
        shoot("sheet")
        screen.isPermissionExplanationPresented = false

        fixture.setFakeRecordingLength(1830)
        let ids = fixture.setMeetings(library)
        shoot("sections")
        screen.searchText = "budget"
        shoot("no-results")
        screen.searchText = ""

        select(ids[0])
        viewModel.seek(742)
        shoot("completed-summary")

        // The keyboard on the title field, reached by Tab from the search field: the ring shows it.
        screen.sidebar.searchField.forceActiveFocus(Qt.TabFocusReason)
        for (let i = 0; i < 30 && testCase.Window.activeFocusItem.objectName !== "meetingTitleField"; ++i) keyClick(Qt.Key_Tab)
        compare(testCase.Window.activeFocusItem.objectName, "meetingTitleField")
        shoot("title-focused")
        testCase.Window.activeFocusItem.focus = false
        screen.selectedCompletedSection = "transcript"
        shoot("completed-transcript")
        screen.selectedCompletedSection = "summary"

        // The smallest window (870 × 600) with the widest sidebar: the transcript's header is whole.
        screen.width = 870
        screen.height = 600
        screen.sidebarWidth = 360
        screen.selectedCompletedSection = "transcript"
        shoot("completed-transcript-smallest")
        screen.width = testCase.width
        screen.height = testCase.height
        screen.sidebarWidth = 280
        screen.selectedCompletedSection = "summary"

        const recording = [{ title: "Weekly standup", status: "recording", minutesAgo: 0, recordingAssetName: null }].concat(library)
        ids = fixture.setMeetings(recording)
        select(ids[0])
        fixture.advanceClock(754)
        // The record symbol pulses: taken when it is at full colour.
        waitForRendering(screen)
        const symbol = findChild(screen, "recordSymbol")
        tryVerify(() => symbol.opacity > 0.98, 3000)
        verify(TestSupport.saveScreenshot(screen, "library-recording.png").length > 0)

        const processing = [{ title: "Weekly standup", status: "processing", minutesAgo: 13, duration: 754 }].concat(library)
        ids = fixture.setMeetings(processing)
        select(ids[0])
        fixture.reportTranscriptionStage(2)
        shoot("processing")

        const failed = [{ title: "Weekly standup", status: "failed", minutesAgo: 13, duration: 754,
                          failureMessage: "The speech model could not be loaded." }].concat(library)
        ids = fixture.setMeetings(failed)
        select(ids[0])
        shoot("failed")

        const nothing = [{ title: "Weekly standup", status: "failed", minutesAgo: 13, duration: 0,
                           failureMessage: "No audio was captured.", recordingAssetName: null }].concat(library)
        ids = fixture.setMeetings(nothing)
        select(ids[0])
        shoot("failed-without-recording")

        const interrupted = [{ title: "Weekly standup", status: "interrupted", minutesAgo: 13, duration: 312,
                               failureMessage: "The microphone was disconnected." }].concat(library)
        ids = fixture.setMeetings(interrupted)
        select(ids[0])
        shoot("interrupted")
    }
}
