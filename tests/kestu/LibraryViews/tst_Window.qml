import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews

TestCase {
    id: testCase
    name: "Window"
    width: 1000
    height: 680
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component { id: windowComponent; MeetingLibraryView { width: testCase.width; height: testCase.height } }
    Component { id: otherWindowComponent; Window { width: 200; height: 100; visible: true } }

    property var fixture
    property var viewModel

    function make() {
        LibraryDefaults.hasExplainedMeetingPermissions = false
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create({})
        fixture.setMeetings([{ title: "Weekly sync" }, { title: "Design review" }])
        const view = createTemporaryObject(windowComponent, testCase, { viewModel: viewModel })
        waitForRendering(view)
        return view
    }

    function test_thePermissionGate() {
        const view = make()
        // Absent: "New Meeting" explains instead of recording; Cancel keeps the flag unset.
        compare(view.requestNewMeeting(), null)
        tryCompare(view.permissionSheet, "opened", true)
        compare(fixture.calls("start"), 0)
        view.permissionSheet.contentItem.cancelButton.press()
        tryCompare(view.permissionSheet, "visible", false)
        compare(view.isPermissionExplanationPresented, false)
        compare(LibraryDefaults.hasExplainedMeetingPermissions, false)
        view.requestNewMeeting()
        tryCompare(view.permissionSheet, "opened", true)

        // Continue stores the flag, closes the sheet and starts.
        view.permissionSheet.contentItem.continueButton.press()
        compare(LibraryDefaults.hasExplainedMeetingPermissions, true)
        tryCompare(view.permissionSheet, "visible", false)
        tryVerify(() => fixture.calls("start") === 1)
        fixture.settle()
        // From then on "New Meeting" starts at once, in this window and any other.
        const other = createTemporaryObject(windowComponent, testCase, { viewModel: viewModel, visible: false })
        verify(other.hasExplainedPermissions)
    }

    function test_aFailingStartKeepsTheFlag() {
        const view = make()
        fixture.fail("start", "The microphone is not available")
        view.requestNewMeeting()
        tryCompare(view.permissionSheet, "opened", true)
        view.continueAfterPermissionExplanation()
        tryCompare(view.errorAlert, "opened", true)
        compare(view.errorAlert.message, "The microphone is not available")
        compare(view.errorAlert.title, "Kestu Couldn’t Complete the Action")
        compare(LibraryDefaults.hasExplainedMeetingPermissions, true)
        view.errorAlert.cancelButton.press()
        tryCompare(view.errorAlert, "visible", false)
        compare(viewModel.hasError, false)
        view.requestNewMeeting()
        compare(view.permissionSheet.visible, false)
    }

    function test_stopAndDeleteAlerts() {
        const view = make()
        // Keep recording and Cancel change nothing.
        view.isStopConfirmationPresented = true
        tryCompare(view.stopAlert, "opened", true)
        compare(view.stopAlert.title, "Stop Recording?")
        compare(view.stopAlert.message, "Kestu will stop recording and start transcribing this meeting")
        compare(view.stopAlert.confirmButton.title, "Stop")
        compare(view.stopAlert.cancelButton.title, "Keep recording")
        view.stopAlert.cancelButton.press()
        tryCompare(view.stopAlert, "visible", false)
        compare(view.isStopConfirmationPresented, false)
        view.isStopConfirmationPresented = true
        tryCompare(view.stopAlert, "opened", true)
        view.stopAlert.confirmButton.press()
        compare(view.isStopConfirmationPresented, false)
        fixture.settle()

        const deleted = viewModel.meetings[1].id
        viewModel.selectedMeetingID = deleted
        view.isDeleteConfirmationPresented = true
        tryCompare(view.deleteAlert, "opened", true)
        compare(view.deleteAlert.title, "Delete Meeting?")
        compare(view.deleteAlert.message, "The recording, transcript, and summary will be permanently removed")
        view.deleteAlert.cancelButton.press()
        tryCompare(view.deleteAlert, "visible", false)
        fixture.settle()
        compare(fixture.calls("delete"), 0)
        view.isDeleteConfirmationPresented = true
        tryCompare(view.deleteAlert, "opened", true)
        view.deleteAlert.confirmButton.press()
        tryVerify(() => fixture.calls("delete") === 1)
        compare(fixture.lastArguments("delete")[0], deleted)
    }

    // Every alert of the window, and the permission sheet: Return runs its default button, Escape
    // cancels. A key pressed the moment one opens, before it is drawn, is taken as well: each takes
    // the keyboard as it opens.
    function test_alertsTakeReturnAndEscape_data() {
        return [
            { tag: "permission, Return", alert: "permission", key: Qt.Key_Return, call: "start", calls: 1 },
            { tag: "permission, Escape", alert: "permission", key: Qt.Key_Escape, call: "start", calls: 0 },
            { tag: "permission, Return at once", alert: "permission", key: Qt.Key_Return, call: "start", calls: 1, atOnce: true },
            { tag: "stop, Return at once", alert: "stop", key: Qt.Key_Return, call: "stop", calls: 1, atOnce: true },
            { tag: "stop, Return", alert: "stop", key: Qt.Key_Return, call: "stop", calls: 1 },
            { tag: "stop, Escape", alert: "stop", key: Qt.Key_Escape, call: "stop", calls: 0 },
            { tag: "delete, Return", alert: "delete", key: Qt.Key_Return, call: "delete", calls: 1 },
            { tag: "delete, Escape", alert: "delete", key: Qt.Key_Escape, call: "delete", calls: 0 },
            { tag: "error, Return", alert: "error", key: Qt.Key_Return },
            { tag: "error, Escape", alert: "error", key: Qt.Key_Escape },
        ]
    }
    function test_alertsTakeReturnAndEscape(data) {
        const view = make()
        viewModel.selectedMeetingID = viewModel.meetings[0].id
        let alert
        if (data.alert === "stop") {
            fixture.setMeetings([{ title: "Live", status: "recording" }])
            view.isStopConfirmationPresented = true
            alert = view.stopAlert
        } else if (data.alert === "delete") {
            view.isDeleteConfirmationPresented = true
            alert = view.deleteAlert
        } else if (data.alert === "permission") {
            view.requestNewMeeting()
            alert = view.permissionSheet
        } else {
            LibraryDefaults.hasExplainedMeetingPermissions = true
            fixture.fail("start", "The disk is full")
            view.requestNewMeeting()
            alert = view.errorAlert
        }
        if (data.atOnce) verify(alert.visible)
        else tryCompare(alert, "opened", true)
        keyClick(data.key)
        tryCompare(alert, "visible", false)
        compare(view.isStopConfirmationPresented, false)
        compare(view.isDeleteConfirmationPresented, false)
        if (data.alert === "error") {
            compare(viewModel.hasError, false, "either key dismisses the error")
        } else {
            fixture.settle()
            tryVerify(() => fixture.calls(data.call) === data.calls)
        }
    }

    // In the people sheet the keyboard stays in the sheet: after "Add" or "Save" in a popover the
    // typed keys go to the sheet's search field, never to the library's behind it; closing the
    // sheet gives the keyboard back to the library's field.
    function test_thePeopleSheetKeepsTheKeyboard_data() {
        return [{ tag: "add", rename: false }, { tag: "rename", rename: true }]
    }
    function test_thePeopleSheetKeepsTheKeyboard(data) {
        const view = make()
        fixture.setPeople(["Bo Chen"])
        const librarySearch = view.sidebar.searchField
        librarySearch.forceActiveFocus()
        view.isPeopleManagementPresented = true
        tryCompare(view.peopleSheet, "opened", true)
        const sheet = view.peopleSheet.contentItem.item
        tryVerify(() => sheet.searchField.activeFocus, 2000, "the sheet's search field takes the keyboard")

        if (data.rename) {
            const row = sheet.list.itemAtIndex(0)
            mouseClick(row.actionsButton)
            tryCompare(sheet.rowMenu, "opened", true)
            mouseClick(sheet.rowMenu.itemAt(0))
        } else {
            mouseClick(sheet.addButton)
        }
        tryCompare(sheet.editorPopup, "opened", true)
        const nameField = findChild(sheet.editorPopup.contentItem, "editorNameField")
        tryVerify(() => nameField.activeFocus)
        nameField.selectAll()
        for (const key of ["A", "n", "a"]) keyClick(key)
        keyClick(Qt.Key_Return)
        tryCompare(sheet.editorPopup, "visible", false)
        tryVerify(() => fixture.calls(data.rename ? "renamePerson" : "addPerson") === 1)
        tryCompare(sheet, "isSaving", false)
        // Back where it was in the sheet: the search field, or the actions button that opened the
        // row's menu.
        const focused = testCase.Window.activeFocusItem
        verify(FocusReturn.isInside(focused, sheet), "inside the sheet: " + focused)
        compare(focused, data.rename ? sheet.list.itemAtIndex(0).actionsButton : sheet.searchField)
        keyClick("x")
        compare(librarySearch.text, "", "nothing typed into the library behind the sheet")
        compare(view.searchText, "")
        compare(sheet.searchText, data.rename ? "" : "x")

        keyClick(Qt.Key_Escape)
        tryCompare(view.peopleSheet, "visible", false)
        verify(librarySearch.activeFocus, "back to the field that had the keyboard")
    }

    // The sidebar is as wide as dragged at the hairline, from 240 to 360.
    function test_theSidebarWidthIsDragged() {
        const view = make()
        compare(view.sidebar.width, 280)
        const y = view.height / 2
        const steps = [{ by: 40, width: 320 }, { by: 200, width: 360 }, { by: -300, width: 240 }]
        for (const step of steps) {
            const x = view.sidebar.width + 0.5
            mousePress(view, x, y)
            for (let i = 1; i <= 10; ++i) mouseMove(view, x + step.by * i / 10, y)
            mouseRelease(view, x + step.by, y)
            tryCompare(view.sidebar, "width", step.width, 2000, "dragged by " + step.by)
            fuzzyCompare(view.detail.x, view.sidebar.width + 1, 0.5)
        }
    }

    // At the smallest window size with the widest sidebar, both tabs of a completed meeting are
    // whole: every control of their headers lies inside the window.
    function test_theContentHeadersAreWholeAtTheSmallestSize_data() {
        return [{ tag: "summary", section: "summary", header: "summaryHeader" },
                { tag: "transcript", section: "transcript", header: "transcriptHeader" }]
    }
    function test_theContentHeadersAreWholeAtTheSmallestSize(data) {
        LibraryDefaults.hasExplainedMeetingPermissions = true
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create({ providers: [{ id: "ollama", name: "Ollama", models: [{ id: "llama3.2", name: "llama3.2" }] }] })
        fixture.setTranscriptionModels("parakeetTDTv3", "automatic")
        const ids = fixture.setMeetings([{ title: "Weekly sync with the whole product and engineering team", model: "parakeetTDTv3",
                                           language: "automatic", transcriptModel: "parakeetTDTv3", transcriptLanguage: "en",
                                           transcript: [{ speaker: 1, text: "Hello there.", start: 0 }],
                                           summary: { overview: "We met.", modelID: "llama3.2" } }])
        const view = createTemporaryObject(windowComponent, testCase, { viewModel: viewModel, selectedCompletedSection: data.section })
        view.width = view.minimumSize.width
        view.height = view.minimumSize.height
        compare(view.width, 870)
        view.sidebar.SplitView.preferredWidth = 360
        tryCompare(view.sidebar, "width", 360)
        viewModel.selectedMeetingID = ids[0]
        viewModel.refreshSelection()
        let header = null
        tryVerify(() => (header = findChild(view, data.header)) !== null && header.visible, 5000, "the " + data.tag + " header")
        waitForRendering(view)
        const controls = [header.actionButton, header.copyButton]
        const pickers = findChild(header, "actionRow").children[0]
        for (let i = 0; i < pickers.children.length; ++i) controls.push(pickers.children[i])
        for (const control of controls) {
            if (!control.visible) continue
            const box = control.mapToItem(view, 0, 0, control.width, control.height)
            verify(box.x >= view.detail.x, control + " starts inside the detail pane: " + box.x)
            verify(box.x + box.width <= view.width + 0.5, control + " ends inside the window: " + (box.x + box.width))
            verify(box.width >= control.implicitWidth - 0.5, control + " is not squeezed")
        }
        // The title of the meeting is elided rather than cut at the window's edge.
        const title = view.detail.header.shownTitle
        verify(title.mapToItem(view, title.width, 0).x <= view.width + 0.5)
    }

    // Every stop of the window's Tab chain shows that it holds the keyboard: a text field by its
    // cursor, every other control by a change of its own picture (the focus ring).
    function test_everyTabStopShowsTheFocus_data() {
        return [{ tag: "summary", section: "summary" }, { tag: "transcript", section: "transcript" }]
    }
    function test_everyTabStopShowsTheFocus(data) {
        LibraryDefaults.hasExplainedMeetingPermissions = true
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create({ providers: [{ id: "ollama", name: "Ollama", models: [{ id: "llama3.2", name: "llama3.2" }] }] })
        fixture.setTranscriptionModels("parakeetTDTv3", "automatic")
        const ids = fixture.setMeetings([{ title: "Weekly sync", model: "parakeetTDTv3", language: "automatic",
                                           transcriptModel: "parakeetTDTv3", transcriptLanguage: "en",
                                           transcript: [{ speaker: 1, text: "Hello there.", start: 0 },
                                                        { speaker: null, text: "Hi.", start: 3 }],
                                           summary: { overview: "We met.", modelID: "llama3.2" } },
                                         { title: "Design review" }])
        const view = createTemporaryObject(windowComponent, testCase, { viewModel: viewModel, selectedCompletedSection: data.section })
        viewModel.selectedMeetingID = ids[0]
        viewModel.refreshSelection()
        waitForRendering(view)
        wait(300)

        // The chain, from the search field round to it again.
        const search = view.sidebar.searchField
        search.forceActiveFocus()
        const stops = []
        for (let i = 0; i < 60; ++i) {
            keyClick(Qt.Key_Tab)
            const item = testCase.Window.activeFocusItem
            if (item === search || stops.indexOf(item) >= 0) break
            stops.push(item)
        }
        verify(stops.length >= 8, "stops: " + stops.length)

        search.forceActiveFocus()
        waitForRendering(view)
        wait(300)
        const unfocused = grabImage(view)
        const searchBox = search.mapToItem(view, 0, 0, search.width, search.height)
        for (const stop of stops) {
            if (stop.cursorVisible !== undefined) {
                stop.forceActiveFocus(Qt.TabFocusReason)
                verify(stop.cursorVisible, stop + " shows its cursor")
                continue
            }
            stop.forceActiveFocus(Qt.TabFocusReason)
            waitForRendering(view)
            wait(300)
            const focused = grabImage(view)
            const box = stop.mapToItem(view, -6, -6, stop.width + 12, stop.height + 12)
            // The rows of the search field (whose own look follows its focus) are left out.
            let changed = 0
            for (let y = Math.max(0, Math.floor(box.y)); y < Math.min(view.height, box.y + box.height); ++y)
                for (let x = Math.max(0, Math.floor(box.x)); x < Math.min(view.width, box.x + box.width); ++x)
                    if ((y < searchBox.y || y >= searchBox.y + searchBox.height) && !Qt.colorEqual(unfocused.pixel(x, y), focused.pixel(x, y)))
                        ++changed
            verify(changed >= 40, stop + " (" + stop.objectName + ") shows the focus: " + changed + " pixels changed")
        }
    }

    // A library whose recording files are gone opens without an alert, though its first meeting
    // is selected (and its audio tried). Play, pressed from the keyboard, says which file is
    // missing: the one Kestu writes.
    function test_aMissingRecordingIsToldOnlyOnPlay() {
        LibraryDefaults.hasExplainedMeetingPermissions = true
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create({ realPlayer: true })
        const ids = fixture.setMeetings([{ title: "Weekly sync" }, { title: "Design review" }])
        const view = createTemporaryObject(windowComponent, testCase, { viewModel: viewModel })
        waitForRendering(view)
        fixture.settle()
        compare(viewModel.selectedMeetingID, ids[0])
        verify(!viewModel.hasError, "nothing said at start: " + viewModel.errorMessage)
        verify(!view.errorAlert.visible)

        const play = findChild(view, "playPauseButton")
        verify(play !== null)
        play.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        tryCompare(view.errorAlert, "opened", true)
        compare(view.errorAlert.message, "The audio file “recording.m4a” could not be found")
        keyClick(Qt.Key_Escape)
        tryCompare(view.errorAlert, "visible", false)
        verify(!viewModel.hasError)
    }

    function test_oneErrorInTwoWindows() {
        const first = make()
        const second = createTemporaryObject(windowComponent, testCase, { viewModel: viewModel })
        LibraryDefaults.hasExplainedMeetingPermissions = true
        for (const text of ["The disk is full", ""]) {
            fixture.fail("start", text)
            first.requestNewMeeting()
            tryCompare(viewModel, "hasError", true, 5000, JSON.stringify(text))
            tryCompare(first.errorAlert, "opened", true)
            tryCompare(second.errorAlert, "opened", true)
            compare(viewModel.hasError, true)
            compare(first.errorAlert.message, text)
            second.errorAlert.cancelButton.press()
            tryCompare(first.errorAlert, "visible", false)
            tryCompare(second.errorAlert, "visible", false)
            compare(viewModel.hasError, false)
        }
    }

    // Each open window refreshes the selection once per change, and not for an equal value.
    function test_twoWindowsRefreshOncePerSelectionChange() {
        make()
        const second = createTemporaryObject(windowComponent, testCase, { viewModel: viewModel })
        waitForRendering(second)
        const ids = viewModel.meetings.map(m => m.id)
        viewModel.selectedMeetingID = ids[0]
        const before = fixture.audioLoads()
        viewModel.selectedMeetingID = ids[1]
        compare(fixture.audioLoads(), before + 2)
        viewModel.selectedMeetingID = ids[1]
        compare(fixture.audioLoads(), before + 2)
        viewModel.selectedMeetingID = ids[0]
        compare(fixture.audioLoads(), before + 4)
        compare(viewModel.playback.duration, 120)
    }

    function test_theKeyReloadSkipsTheFirstActivation() {
        const view = make()
        const before = fixture.calls("loadTranscriptionModels")
        compare(view.modelReloads, 0)
        const other = createTemporaryObject(otherWindowComponent, testCase)
        other.requestActivate()
        if (!tryVerifyActive(other)) skip("the platform does not move activation between windows")
        testCase.Window.window.requestActivate()
        tryVerify(() => testCase.Window.window.active)
        tryCompare(view, "modelReloads", 1)
        tryVerify(() => fixture.calls("loadTranscriptionModels") === before + 1)
    }
    function tryVerifyActive(window) {
        for (let i = 0; i < 50 && !window.active; ++i) wait(20)
        return window.active
    }
}
