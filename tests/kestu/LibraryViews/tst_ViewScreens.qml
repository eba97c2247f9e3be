import QtQuick
import QtQuick.Controls
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews
import Kestu.TestSupport

// Screens of the window, row, summary, transcript and people views in their states, from one
// fixture library, for review ($KESTU_SCREENSHOT_DIR, else <build>/screens).
TestCase {
    id: testCase
    name: "ViewScreens"
    width: 980
    height: 720
    visible: true
    when: windowShown

    // The window's background, as the application window draws it from the palette.
    Rectangle { anchors.fill: parent; color: Theme.window }

    Component { id: fixtureComponent; ViewsFixture {} }
    Component { id: windowComponent; MeetingLibraryView { width: testCase.width; height: testCase.height } }

    property var fixture
    property var viewModel
    property var view

    function shoot(name) {
        wait(150)
        waitForRendering(view)
        const path = TestSupport.saveScreenshot(view, "views-" + name + ".png")
        verify(path.length > 0, name)
    }

    function initTestCase() {
        LibraryDefaults.hasExplainedMeetingPermissions = false
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create({ providers: [
            { id: "ollama", name: "Ollama", models: [{ id: "llama3.2", name: "Llama 3.2" }, { id: "qwen3", name: "Qwen 3" }] },
            { id: "lmstudio", name: "LM Studio", error: "LM Studio is not running" }] })
        const people = fixture.setPeople(["Ana Lima", "Bo Chen", "Carla Díaz"])
        const started = new Date(2026, 11, 12, 9, 30)
        fixture.setMeetings([
            { title: "Quarterly planning", status: "recording", startedAt: started },
            { title: "Design review", status: "processing", startedAt: started },
            { title: "Weekly sync with the whole product and engineering team", startedAt: started,
              transcriptModel: "parakeetTDTv3", transcriptLanguage: "automatic", model: "whisperSmall",
              summaryModel: { providerID: "ollama", modelID: "qwen3" },
              summary: { overview: "The team agreed on the launch scope and moved the beta to May.", modelID: "Qwen 3",
                         keyPoints: ["The budget stays fixed for the quarter", "Launch moves to May"],
                         decisions: ["Ship the beta to 50 customers"],
                         actionItems: [{ task: "Write the launch brief", assignee: "Ana", dueDate: "Friday" }, { task: "Book the room", dueDate: "Monday" }] },
              transcript: [
                { speaker: 1, text: "Good morning everyone, let us start with the launch scope.", start: 3 },
                { speaker: 2, text: "The budget stays fixed, so we need to cut two features.", start: 12 },
                { speaker: null, text: "Can we move the beta to May instead?", start: 65.9 },
                { speaker: 1, text: "Yes, May works. Let us ship it to fifty customers first.", start: 80 }],
              assignments: [{ speaker: 1, person: people[0] }] },
            { title: "Customer call", status: "failed", failureMessage: "The recording is empty", startedAt: started },
            { title: "Standup", status: "interrupted", startedAt: started },
            { title: "Retro", startedAt: started, transcript: [] },
            // Japanese and Chinese text, drawn with the CJK font.
            { title: "東京チームとの定例会議", startedAt: new Date(2026, 11, 11, 15, 0),
              transcriptModel: "parakeetTDTJapanese", transcriptLanguage: "ja",
              summaryModel: { providerID: "ollama", modelID: "qwen3" },
              summary: { overview: "本季度预算保持不变，测试版推迟到五月发布。", modelID: "Qwen 3",
                         keyPoints: ["预算保持不变", "发布日期改为五月"], decisions: ["先向五十位客户发布测试版"],
                         actionItems: [{ task: "撰写发布简报", assignee: "Ana", dueDate: "星期五" }] },
              transcript: [
                { speaker: 1, text: "おはようございます。今日は発売の範囲について話しましょう。", start: 2 },
                { speaker: 2, text: "予算は変わらないので、機能を二つ減らす必要があります。", start: 14 }],
              assignments: [{ speaker: 1, person: people[0] }] },
        ])
        view = createTemporaryObject(windowComponent, testCase, { viewModel: viewModel })
        waitForRendering(view)
    }

    // The transcript and the people sheet on the dark palette (after the light screens: the
    // window and its fixture live for one test function).
    function darkScreens() {
        TestSupport.useDarkPalette(true)
        try {
            tryCompare(Theme, "isDark", true)
            viewModel.selectedMeetingID = viewModel.meetings[2].id
            view.selectedCompletedSection = "transcript"
            fixture.settle()
            shoot("dark-transcript")
            const transcript = findTranscript(view.detail)
            verify(transcript !== null)
            const row = transcript.list.itemAtIndex(0)
            transcript.openSpeakerMenu(row.turn, row.speakerButton)
            shoot("dark-transcript-speaker-menu")
            transcript.speakerMenu.close()
            transcript.newPersonAssignment = { kind: "unknownTurn", turnID: viewModel.meetings[2].turns[2].id }
            transcript.newPersonName = "Dana Park"
            shoot("dark-add-person-sheet")
            transcript.cancelAddingPerson()
            view.isPeopleManagementPresented = true
            tryVerify(() => view.peopleSheet.opened)
            const people = view.peopleSheet.contentItem.item
            shoot("dark-people")
            const actionsButton = people.list.itemAtIndex(0).actionsButton
            people.openRowMenu(people.filteredPeople.personAt(0), actionsButton, actionsButton, 0, actionsButton.height)
            shoot("dark-people-row-menu")
            people.rowMenu.close()
            people.operationError = "The meeting could not be saved. The disk is full"
            shoot("dark-people-banner")
            people.operationError = null
            view.isPeopleManagementPresented = false
            tryVerify(() => !view.peopleSheet.visible)
        } finally {
            TestSupport.useDarkPalette(false)
            tryCompare(Theme, "isDark", false)
            view.selectedCompletedSection = "summary"
            fixture.settle()
        }
    }

    function test_screens() {
        const meetings = viewModel.meetings
        // The window with a completed meeting: the sidebar rows and the summary.
        viewModel.selectedMeetingID = meetings[2].id
        fixture.settle()
        shoot("window-summary")
        // The sidebar's context menu and the detail's "Meeting Actions" menu.
        const sidebarRow = view.sidebar.list.itemAtIndex(view.sidebar.sectionsModel.rowOf(meetings[2].id))
        view.sidebar.openContextMenu(meetings[2].id, true, sidebarRow, 60, sidebarRow.height / 2)
        shoot("sidebar-context-menu")
        view.sidebar.contextMenu.close()
        view.detail.actionsMenu.open()
        shoot("meeting-actions-menu")
        view.detail.actionsMenu.menu.close()
        // The summary's model menu.
        const summary = view.detail.content ? findSummary(view.detail) : null
        if (summary) {
            summary.modelMenu.open()
            shoot("summary-model-menu")
            summary.modelMenu.menu.close()
        }
        // The transcript.
        view.selectedCompletedSection = "transcript"
        fixture.settle()
        shoot("transcript")
        const transcript = findTranscript(view.detail)
        if (transcript) {
            const row = transcript.list.itemAtIndex(0)
            transcript.openSpeakerMenu(row.turn, row.speakerButton)
            shoot("transcript-speaker-menu")
            transcript.speakerMenu.close()
            transcript.newPersonAssignment = { kind: "unknownTurn", turnID: meetings[2].turns[2].id }
            transcript.newPersonName = "Dana Park"
            shoot("add-person-sheet")
            transcript.cancelAddingPerson()
            transcript.confirmsRetranscription = true
            shoot("transcript-replace-confirmation")
            transcript.confirmsRetranscription = false
        }
        // A Japanese transcript and a Chinese summary.
        viewModel.selectedMeetingID = meetings[6].id
        fixture.settle()
        shoot("transcript-japanese")
        view.selectedCompletedSection = "summary"
        fixture.settle()
        shoot("summary-chinese")
        view.selectedCompletedSection = "transcript"
        fixture.settle()
        // A transcript without speech, and a summary not made yet.
        viewModel.selectedMeetingID = meetings[5].id
        fixture.settle()
        shoot("transcript-no-speech")
        view.selectedCompletedSection = "summary"
        fixture.settle()
        shoot("summary-empty")
        // The rows in every status, and the selected recording.
        viewModel.selectedMeetingID = meetings[0].id
        fixture.settle()
        shoot("window-recording")
        view.isStopConfirmationPresented = true
        shoot("stop-confirmation")
        view.isStopConfirmationPresented = false
        viewModel.selectedMeetingID = meetings[3].id
        fixture.settle()
        view.isDeleteConfirmationPresented = true
        shoot("delete-confirmation")
        view.isDeleteConfirmationPresented = false
        // The permission gate and the error alert.
        view.requestNewMeeting()
        shoot("permission-explanation")
        view.isPermissionExplanationPresented = false
        fixture.fail("start", "The microphone is not available")
        LibraryDefaults.hasExplainedMeetingPermissions = true
        view.requestNewMeeting()
        tryCompare(view.errorAlert, "opened", true)
        shoot("error-alert")
        view.errorAlert.cancelButton.press()
        // The people sheet: the list, its editor, its banner and a search without results.
        view.isPeopleManagementPresented = true
        tryVerify(() => view.peopleSheet.opened)
        const people = view.peopleSheet.contentItem.item
        shoot("people")
        const rowActions = people.list.itemAtIndex(1).actionsButton
        people.openRowMenu(people.filteredPeople.personAt(1), rowActions, rowActions, 0, rowActions.height)
        shoot("people-row-menu")
        people.rowMenu.itemAt(0).triggered()
        people.rowMenu.close()
        tryCompare(people.editorPopup, "opened", true)
        shoot("people-rename")
        people.cancelEditing()
        people.beginAdding()
        people.editedName = "Dana Park"
        shoot("people-add")
        people.cancelEditing()
        people.operationError = "The meeting could not be saved. The disk is full"
        shoot("people-banner")
        people.operationError = null
        people.searchText = "zed"
        shoot("people-no-results")
        people.searchText = ""
        people.requestDeletion(people.filteredPeople.personAt(1))
        shoot("people-delete")
        people.confirmsDeletion = false
        view.isPeopleManagementPresented = false
        tryVerify(() => !view.peopleSheet.visible)
        darkScreens()
    }

    function findByName(item, predicate) {
        if (!item) return null
        if (predicate(item)) return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findByName(item.children[i], predicate)
            if (found) return found
        }
        return null
    }
    function findSummary(root) { return findByName(root, i => i.modelMenuTitle !== undefined && i.generateButton !== undefined) }
    function findTranscript(root) { return findByName(root, i => i.openSpeakerMenu !== undefined) }
}
