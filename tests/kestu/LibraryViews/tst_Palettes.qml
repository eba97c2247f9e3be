import QtQuick
import QtQuick.Controls
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews
import Kestu.TestSupport

// The library window (the program's own LibraryWindow.qml) with its sheets, alerts and menus in the
// palette a desktop delivers through its platform theme (KESTU_TEST_PALETTE: light or dark): every
// text the window draws has a contrast of at least 4.5 against the background drawn behind it.
// Screens of each state go to library-window-<palette>-<state>.png.
TestCase {
    id: testCase
    name: "Palettes"
    when: windowShown

    readonly property string palette: TestSupport.env("KESTU_TEST_PALETTE")
    // The texts below a contrast of 4.5 that the test function met.
    property var faults: []
    function init() { faults = [] }
    function cleanup() { compare(faults, [], "texts below a contrast of 4.5") }

    // What LibraryWindow.qml finds in its context in the program: the shell and the view model.
    property var library: null
    property QtObject shell: QtObject {
        property bool canCheckForUpdates: true
        function registerLibraryWindow(window) {}
        function newWindow() {}
        function openSettings() {}
        function checkForUpdates() {}
        function quit() {}
    }

    Component { id: fixtureComponent; ViewsFixture {} }

    property var fixture
    property var window
    property var view

    // Every text under `root` (the window's content, or an open popup) is readable.
    function checkReadable(root, state) {
        wait(150)
        waitForRendering(window.contentItem)
        verify(TestSupport.saveScreenshot(window.contentItem.parent, "library-window-" + palette + "-" + state + ".png").length > 0)
        // Avatars keep the white initials on the standard colours their design names; the person's
        // name is written beside them.
        const result = TestSupport.textContrast(root, Theme.symbolFontFamily, ["initials"])
        verify(result.texts > 0, state + ": no text measured")
        // Every state is looked at (and its popups closed) before the test function fails.
        for (const fault of result.faults) faults.push(state + ": " + fault)
    }
    function popupItem(popup) { return popup.contentItem.parent }

    function initTestCase() {
        verify(palette === "light" || palette === "dark", "KESTU_TEST_PALETTE is light or dark")
        // The platform theme delivered the palette (qt6ct: scripts/packages/test/screen.txt).
        compare(Theme.isDark, palette === "dark", "the platform theme's palette arrived")

        LibraryDefaults.hasExplainedMeetingPermissions = false
        fixture = fixtureComponent.createObject(testCase)
        library = fixture.create({ providers: [
            { id: "ollama", name: "Ollama", models: [{ id: "llama3.2", name: "Llama 3.2" }, { id: "qwen3", name: "Qwen 3" }] }] })
        const people = fixture.setPeople(["Ana Lima", "Bo Chen"])
        const started = new Date(2026, 11, 12, 9, 30)
        fixture.setMeetings([
            { title: "Quarterly planning", status: "recording", startedAt: started },
            { title: "Design review", status: "processing", startedAt: started },
            { title: "Weekly sync", startedAt: started,
              transcriptModel: "parakeetTDTv3", transcriptLanguage: "automatic",
              summaryModel: { providerID: "ollama", modelID: "qwen3" },
              summary: { overview: "The team agreed on the launch scope.", modelID: "Qwen 3",
                         keyPoints: ["The budget stays fixed"], decisions: ["Ship the beta"],
                         actionItems: [{ task: "Write the launch brief", assignee: "Ana", dueDate: "Friday" }] },
              transcript: [
                { speaker: 1, text: "Good morning everyone, let us start.", start: 3 },
                { speaker: null, text: "Can we move the beta to May?", start: 65.9 }],
              assignments: [{ speaker: 1, person: people[0] }] },
            { title: "Customer call", status: "failed", failureMessage: "The recording is empty", startedAt: started },
            { title: "Standup", status: "interrupted", startedAt: started },
        ])
        const component = Qt.createComponent("qrc:/kestu/App/LibraryWindow.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window !== null)
        window.width = 980
        window.height = 720
        tryVerify(() => window.visible && window.contentItem.width === 980)
        view = findByName(window.contentItem, i => i.objectName === "libraryView")
        verify(view !== null, "the library view")
    }
    function cleanupTestCase() { if (window) window.destroy() }

    function test_theWindowInEachState() {
        const meetings = library.meetings
        library.selectedMeetingID = ""
        fixture.settle()
        checkReadable(window.contentItem, "window-empty")
        const states = [
            { meeting: 2, section: "summary", state: "window-summary" },
            { meeting: 2, section: "transcript", state: "window-transcript" },
            { meeting: 0, section: "summary", state: "window-recording" },
            { meeting: 1, section: "summary", state: "window-processing" },
            { meeting: 3, section: "summary", state: "window-failed" },
            { meeting: 4, section: "summary", state: "window-interrupted" },
        ]
        for (const entry of states) {
            library.selectedMeetingID = meetings[entry.meeting].id
            view.selectedCompletedSection = entry.section
            fixture.settle()
            checkReadable(window.contentItem, entry.state)
        }
        view.selectedCompletedSection = "summary"
    }

    // The controls (the menu bar's titles, buttons) draw their texts at Kestu's body size, as its own
    // labels do, not at the size of the font the platform theme gives the program.
    function test_theControlsTakeKestusTextSize() {
        library.selectedMeetingID = ""
        fixture.settle()
        const titles = []
        findByName(window.menuBar, i => { if (i.objectName === "menuBarTitleText") titles.push(i); return false })
        compare(titles.map(title => title.text), ["File", "Help"])
        const controls = titles.concat([findByName(window.contentItem, i => i.objectName === "recordButton").button,
                                        findByName(window.contentItem, i => i.objectName === "peopleButton")])
        for (const control of controls)
            compare(Theme.fontPixelSize(control.font), Theme.bodySize, control.text)
    }

    function test_menus() {
        const meetings = library.meetings
        library.selectedMeetingID = meetings[2].id
        view.selectedCompletedSection = "summary"
        fixture.settle()
        // The menu bar's menus.
        const bar = window.menuBar
        for (let i = 0; i < bar.count; ++i) {
            const menu = bar.menuAt(i)
            menu.open()
            tryCompare(menu, "opened", true)
            checkReadable(popupItem(menu), "menu-" + menu.objectName)
            menu.close()
            tryCompare(menu, "visible", false)
        }
        const row = view.sidebar.list.itemAtIndex(view.sidebar.sectionsModel.rowOf(meetings[2].id))
        view.sidebar.openContextMenu(meetings[2].id, true, row, 60, row.height / 2)
        tryCompare(view.sidebar.contextMenu, "opened", true)
        checkReadable(popupItem(view.sidebar.contextMenu), "sidebar-context-menu")
        view.sidebar.contextMenu.close()
        view.detail.actionsMenu.open()
        tryCompare(view.detail.actionsMenu.menu, "opened", true)
        checkReadable(popupItem(view.detail.actionsMenu.menu), "meeting-actions-menu")
        view.detail.actionsMenu.menu.close()
        tryCompare(view.detail.actionsMenu.menu, "visible", false)
        // The summary's and the transcript's model menus.
        const summary = findByName(view.detail, i => i.modelMenu !== undefined && i.generateButton !== undefined)
        verify(summary !== null)
        summary.modelMenu.open()
        tryCompare(summary.modelMenu.menu, "opened", true)
        checkReadable(popupItem(summary.modelMenu.menu), "summary-model-menu")
        summary.modelMenu.menu.close()
        tryCompare(summary.modelMenu.menu, "visible", false)
        view.selectedCompletedSection = "transcript"
        fixture.settle()
        const modelPicker = findByName(view.detail, i => i.objectName === "transcriptModelPicker")
        verify(modelPicker !== null)
        modelPicker.open()
        tryCompare(modelPicker.menu, "opened", true)
        checkReadable(popupItem(modelPicker.menu), "transcript-model-menu")
        modelPicker.menu.close()
        tryCompare(modelPicker.menu, "visible", false)
        view.selectedCompletedSection = "summary"
    }

    function test_sheetsAndAlerts() {
        const meetings = library.meetings
        library.selectedMeetingID = meetings[0].id
        fixture.settle()
        view.isStopConfirmationPresented = true
        tryCompare(view.stopAlert, "opened", true)
        checkReadable(popupItem(view.stopAlert), "stop-confirmation")
        view.isStopConfirmationPresented = false
        tryCompare(view.stopAlert, "visible", false)

        library.selectedMeetingID = meetings[3].id
        fixture.settle()
        view.isDeleteConfirmationPresented = true
        tryCompare(view.deleteAlert, "opened", true)
        checkReadable(popupItem(view.deleteAlert), "delete-confirmation")
        view.isDeleteConfirmationPresented = false
        tryCompare(view.deleteAlert, "visible", false)

        LibraryDefaults.hasExplainedMeetingPermissions = false
        view.requestNewMeeting()
        tryCompare(view.permissionSheet, "opened", true)
        checkReadable(popupItem(view.permissionSheet), "permission-explanation")
        view.isPermissionExplanationPresented = false
        tryCompare(view.permissionSheet, "visible", false)

        fixture.fail("start", "The microphone is not available")
        LibraryDefaults.hasExplainedMeetingPermissions = true
        view.requestNewMeeting()
        tryCompare(view.errorAlert, "opened", true)
        checkReadable(popupItem(view.errorAlert), "error-alert")
        view.errorAlert.cancelButton.press()
        tryCompare(view.errorAlert, "visible", false)

        view.isPeopleManagementPresented = true
        tryCompare(view.peopleSheet, "opened", true)
        const people = view.peopleSheet.contentItem.item
        checkReadable(popupItem(view.peopleSheet), "people")
        const actionsButton = people.list.itemAtIndex(0).actionsButton
        people.openRowMenu(people.filteredPeople.personAt(0), actionsButton, actionsButton, 0, actionsButton.height)
        tryCompare(people.rowMenu, "opened", true)
        checkReadable(popupItem(people.rowMenu), "people-row-menu")
        people.rowMenu.close()
        tryCompare(people.rowMenu, "visible", false)
        people.beginAdding()
        people.editedName = "Dana Park"
        tryCompare(people.editorPopup, "opened", true)
        checkReadable(popupItem(people.editorPopup), "people-add")
        people.cancelEditing()
        people.operationError = "The meeting could not be saved. The disk is full"
        checkReadable(popupItem(view.peopleSheet), "people-banner")
        people.operationError = null
        people.requestDeletion(people.filteredPeople.personAt(1))
        tryCompare(people.deleteAlert, "opened", true)
        checkReadable(popupItem(people.deleteAlert), "people-delete")
        people.confirmsDeletion = false
        tryCompare(people.deleteAlert, "visible", false)
        people.searchText = "zed"
        checkReadable(popupItem(view.peopleSheet), "people-no-results")
        people.searchText = ""
        view.isPeopleManagementPresented = false
        tryCompare(view.peopleSheet, "visible", false)
    }

    function test_transcriptSheets() {
        const meetings = library.meetings
        library.selectedMeetingID = meetings[2].id
        view.selectedCompletedSection = "transcript"
        fixture.settle()
        const transcript = findByName(view.detail, i => i.openSpeakerMenu !== undefined)
        verify(transcript !== null)
        const row = transcript.list.itemAtIndex(0)
        transcript.openSpeakerMenu(row.turn, row.speakerButton)
        tryCompare(transcript.speakerMenu, "opened", true)
        checkReadable(popupItem(transcript.speakerMenu), "transcript-speaker-menu")
        transcript.speakerMenu.close()
        transcript.newPersonAssignment = { kind: "unknownTurn", turnID: meetings[2].turns[1].id }
        transcript.newPersonName = "Dana Park"
        tryCompare(transcript.addPersonSheet, "opened", true)
        checkReadable(popupItem(transcript.addPersonSheet), "add-person-sheet")
        transcript.cancelAddingPerson()
        view.selectedCompletedSection = "summary"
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
}
