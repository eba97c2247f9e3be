import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Kestu.Components
import Kestu.People
import Kestu.Test.LibraryViews
import Kestu.TestSupport

TestCase {
    id: testCase
    name: "People"
    width: 640
    height: 560
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component { id: sheetComponent; PeopleManagementView { width: testCase.width; height: testCase.height } }

    property var fixture
    property var viewModel

    function make(names) {
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create({})
        const ids = fixture.setPeople(names)
        const sheet = createTemporaryObject(sheetComponent, testCase, { viewModel: viewModel })
        waitForRendering(sheet)
        return { sheet: sheet, ids: ids }
    }
    function names(sheet) { return sheet.filteredPeople.shownPeople().map(p => p.fullName) }

    function test_filter() {
        const { sheet } = make(["Ana Lima", "bo chen", "Bob Stone", "Zoë Ångström"])
        const rows = [
            { search: "", expected: ["Ana Lima", "bo chen", "Bob Stone", "Zoë Ångström"] },
            { search: " ", expected: ["Ana Lima", "bo chen", "Bob Stone", "Zoë Ångström"] },
            { search: "  ", expected: [] },
            { search: "BO", expected: ["bo chen", "Bob Stone"] },
            { search: "lima", expected: ["Ana Lima"] },
            { search: "zoe", expected: [] },          // accents count
            { search: "ZOË", expected: ["Zoë Ångström"] },
            { search: "xyz", expected: [] },
        ]
        for (const r of rows) {
            sheet.searchText = r.search
            compare(names(sheet), r.expected, JSON.stringify(r.search))
        }
        sheet.searchText = "xyz"
        waitForRendering(sheet)
        verify(findChild(sheet, "noSearchResults").visible)
        compare(findChild(sheet, "noSearchResults").titleItem.text, "No Results for “xyz”")
    }

    // An accented letter is the same letter whether it is stored or typed as one character or as
    // a letter and a combining accent; a letter without the accent still does not match it.
    function test_filterIgnoresHowAccentsAreEncoded() {
        const precomposed = "Zo\u00EB \u00C5ngstr\u00F6m"
        const decomposed = "Rene\u0301 Roy"
        const { sheet } = make([precomposed, decomposed])
        const rows = [
            { search: "zoe\u0308", expected: [precomposed] },
            { search: "A\u030Angstro\u0308m", expected: [precomposed] },
            { search: "ren\u00E9", expected: [decomposed] },
            { search: "REN\u00C9", expected: [decomposed] },
            { search: "rene\u0301", expected: [decomposed] },
            { search: "\u00E9 r", expected: [decomposed] },
            { search: "rene", expected: [] },
            { search: "zoe", expected: [] },
        ]
        for (const r of rows) {
            sheet.searchText = r.search
            compare(names(sheet), r.expected, JSON.stringify(r.search))
        }
    }

    function test_emptyLibraryShowsNoPeopleYetWhateverTheSearch() {
        const { sheet } = make([])
        sheet.searchText = "ana"
        verify(findChild(sheet, "noPeopleYet").visible)
        verify(!findChild(sheet, "noSearchResults").visible)
        findChild(sheet, "addPersonButton").press()
        verify(sheet.isAdding)
        tryCompare(sheet.editorPopup, "opened", true)
    }

    // What each row says under the name: a meeting that assigns two of its speakers to the same
    // person counts once.
    function test_assignmentTexts() {
        const made = make(["Ana Lima", "Bo Chen", "Cy Dee"])
        const [ana, bo, cy] = made.ids
        fixture.setMeetings([
            { title: "One", transcript: [{ speaker: 1, text: "a" }, { speaker: 2, text: "b" }],
              assignments: [{ speaker: 1, person: ana }, { speaker: 2, person: ana }, { speaker: 3, person: bo }] },
            { title: "Two", assignments: [{ speaker: 1, person: bo }] },
        ])
        const shown = () => [0, 1, 2].map(i => {
            const row = made.sheet.list.itemAtIndex(i)
            return row ? findChild(row, "personName").text + ": " + row.assignmentLabel.text : null
        })
        const expected = ["Ana Lima: Assigned in 1 meeting", "Bo Chen: Assigned in 2 meetings",
                          "Cy Dee: Not assigned to a meeting"]
        for (const end = Date.now() + 60000; JSON.stringify(shown()) !== JSON.stringify(expected) && Date.now() < end;)
            wait(20)
        compare(shown(), expected)
    }

    // The rows read the view model's people list: names, assignment texts that follow the
    // meetings, the search, and one row menu for the actions button and the context menu.
    function test_rowsAndTheirMenus() {
        const made = make(["Ana Lima", "Bo Chen"])
        const sheet = made.sheet
        const row = index => sheet.list.itemAtIndex(index)
        compare(sheet.list.count, 2)
        compare(findChild(row(1), "personName").text, "Bo Chen")
        compare(row(0).assignmentLabel.text, "Not assigned to a meeting")
        fixture.setMeetings([{ title: "One", assignments: [{ speaker: 1, person: made.ids[0] }] }])
        tryCompare(row(0).assignmentLabel, "text", "Assigned in 1 meeting")

        sheet.searchText = "CHEN"
        tryCompare(sheet.list, "count", 1)
        tryVerify(() => row(0) && findChild(row(0), "personName").text === "Bo Chen")
        sheet.searchText = ""
        tryCompare(sheet.list, "count", 2)
        tryVerify(() => row(1) !== null)

        mouseClick(row(1), 40, 10, Qt.RightButton)
        tryCompare(sheet.rowMenu, "opened", true)
        compare(sheet.rowMenu.person.fullName, "Bo Chen")
        // "Rename" with the pencil, "Delete" red with the bin.
        compare([0, 1].map(i => [sheet.rowMenu.itemAt(i).text, sheet.rowMenu.itemAt(i).symbol, sheet.rowMenu.itemAt(i).destructive]),
                [["Rename", "pencil", false], ["Delete", "trash", true]])
        sheet.rowMenu.itemAt(0).triggered()
        sheet.rowMenu.close()
        compare(sheet.editor, made.ids[1])
        compare(sheet.editedName, "Bo Chen")
        tryCompare(sheet.editorPopup, "opened", true)
        compare(findChild(sheet.editorPopup.contentItem, "editorTitle").text, "Rename person")
        // The rename popover hangs below that row's actions button.
        const button = row(1).actionsButton.mapToItem(sheet, 0, row(1).actionsButton.height)
        verify(Math.abs(sheet.editorPopup.y - button.y) <= 8, sheet.editorPopup.y + " vs " + button.y)
        verify(sheet.editorPopup.x + sheet.editorPopup.width >= button.x, "ends at the button")
        verify(!sheet.addButton.enabled)
        sheet.cancelEditing()
        tryCompare(sheet.editorPopup, "visible", false)

        mouseClick(row(0).actionsButton)
        tryCompare(sheet.rowMenu, "opened", true)
        compare(sheet.rowMenu.person.fullName, "Ana Lima")
        sheet.rowMenu.itemAt(1).triggered()
        sheet.rowMenu.close()
        compare(sheet.personToDelete.fullName, "Ana Lima")
        tryCompare(sheet.deleteAlert, "opened", true)
        compare(sheet.deleteAlert.title, "Delete Ana Lima?")
        fixture.hold("deletePerson", true)
        sheet.deleteAlert.confirmButton.press()
        verify(sheet.isSaving)
        verify(!row(0).actionsButton.enabled)
        verify(!sheet.deleteAlert.confirmEnabled)
        fixture.hold("deletePerson", false)
        tryCompare(sheet.list, "count", 1)
        tryCompare(sheet, "isSaving", false)
        verify(row(0).actionsButton.enabled)
    }

    // Tab and Shift+Tab reach every row's actions button, more rows than the sheet shows; each one
    // is in sight of the list once it holds the keyboard, also the first rows when the chain
    // comes round to them again.
    function test_everyRowsButtonIsScrolledIntoSight() {
        const names = []
        for (let i = 1; i <= 30; ++i) names.push("Person " + String(i).padStart(2, "0"))
        const { sheet } = make(names)
        const personOf = item => {
            while (item && !String(item.objectName).startsWith("personRow:")) item = item.parent
            return item ? item.person.fullName : ""
        }
        sheet.searchField.forceActiveFocus(Qt.TabFocusReason)
        for (const backwards of [false, true]) {
            const walk = TestSupport.walkTabChain(sheet.list, sheet.list, backwards, personOf)
            compare(walk.rounds, 2, "round the chain twice")
            const reached = walk.stops.map(stop => stop.name)
            for (const name of ["Person 01", "Person 30"]) verify(reached.indexOf(name) >= 0, name + " was reached")
            for (const stop of walk.stops)
                verify(stop.inSight, stop.name + " at press " + stop.step + (backwards ? " backwards" : "") + " is in sight")
        }
    }

    function test_addingNormalisesAndSavesOnce() {
        const { sheet } = make(["Ana Lima"])
        sheet.beginAdding()
        for (const blank of ["", "  ", " \n "]) {
            sheet.editedName = blank
            sheet.submit("add")
            compare(fixture.calls("addPerson"), 0, JSON.stringify(blank))
        }
        fixture.hold("addPerson", true)
        sheet.editedName = "  Bo \n Chen "
        sheet.submit("add")
        compare(sheet.isAdding, false)
        compare(sheet.editedName, "")
        verify(sheet.isSaving)
        verify(!sheet.doneButton.enabled)
        verify(!sheet.addButton.enabled)
        sheet.submit("add")   // a second request finds the name cleared and the save running
        fixture.hold("addPerson", false)
        tryCompare(sheet, "isSaving", false)
        compare(fixture.calls("addPerson"), 1)
        compare(fixture.lastArguments("addPerson"), ["Bo Chen"])
        compare(names(sheet), ["Ana Lima", "Bo Chen"])
    }

    function test_failuresShowInTheBannerUntilDismissed() {
        const { sheet } = make(["Ana Lima"])
        fixture.fail("renamePerson", "The selected speaker or person is no longer available")
        sheet.beginRenaming(sheet.filteredPeople.personAt(0))
        compare(sheet.editedName, "Ana Lima")
        sheet.editedName = "Ana Maria"
        sheet.submit(sheet.editor)
        tryCompare(sheet, "isSaving", false)
        compare(sheet.operationError, "The selected speaker or person is no longer available")
        verify(findChild(sheet, "peopleErrorBanner").visible)
        // The banner stays until dismissed or the next action starts.
        sheet.searchText = "a"
        compare(sheet.operationError, "The selected speaker or person is no longer available")
        findChild(sheet, "dismissErrorButton").clicked()
        compare(sheet.operationError, null)
        sheet.submit("add")
        fixture.fail("deletePerson", "The meeting could not be saved. disk full")
        sheet.requestDeletion(sheet.filteredPeople.personAt(0))
        compare(sheet.operationError, null)
        sheet.deletePendingPerson()
        tryCompare(sheet, "operationError", "The meeting could not be saved. disk full")
        compare(sheet.personToDelete.fullName, "Ana Lima")
        compare(names(sheet), ["Ana Lima"])
        sheet.beginAdding()
        compare(sheet.operationError, null)
    }

    // Every path that clears the banner, and the ones that leave it.
    function test_bannerLifetime() {
        const { sheet } = make(["Ana Lima", "Bo Chen"])
        const banner = findChild(sheet, "peopleErrorBanner")
        const person = i => sheet.filteredPeople.personAt(i)
        const paths = [
            { name: "Dismiss", clears: true, act: () => mouseClick(findChild(sheet, "dismissErrorButton")) },
            { name: "header Add", clears: true, act: () => mouseClick(sheet.addButton) },
            { name: "Rename", clears: true, act: () => sheet.beginRenaming(person(0)) },
            { name: "Cancel in the editor", clears: true, act: () => {
                sheet.beginAdding()
                sheet.operationError = "The disk is full"
                mouseClick(findChild(sheet.editorPopup.contentItem, "editorCancelButton"))
            } },
            { name: "closing the rename popover", clears: true, act: () => {
                sheet.beginRenaming(person(0))
                tryCompare(sheet.editorPopup, "opened", true)
                sheet.operationError = "The disk is full"
                sheet.editorPopup.close()
            } },
            { name: "Delete", clears: true, act: () => sheet.requestDeletion(person(1)) },
            { name: "a save starting", clears: true, hold: "renamePerson", act: () => {
                sheet.editor = person(0).id
                sheet.editedName = "Ana Maria"
                sheet.operationError = "The disk is full"
                sheet.submit(sheet.editor)
            } },
            { name: "a deletion starting", clears: true, hold: "deletePerson", act: () => {
                sheet.personToDelete = person(1)
                sheet.deletePendingPerson()
            } },
            { name: "searching", clears: false, act: () => { sheet.searchText = "bo"; sheet.searchText = "" } },
            { name: "closing the add popover", clears: false, act: () => {
                sheet.beginAdding()
                tryCompare(sheet.editorPopup, "opened", true)
                sheet.operationError = "The disk is full"
                sheet.editorPopup.close()
                tryCompare(sheet, "isAdding", false)
            } },
            { name: "a save refused for a blank name", clears: false, act: () => { sheet.editedName = "  "; sheet.submit("add") } },
        ]
        for (const path of paths) {
            sheet.cancelEditing()
            sheet.confirmsDeletion = false
            tryCompare(sheet.editorPopup, "visible", false)
            if (path.hold) fixture.hold(path.hold, true)
            sheet.operationError = "The disk is full"
            tryCompare(banner, "visible", true)
            path.act()
            compare(sheet.operationError === null, path.clears, path.name)
            compare(banner.visible, !path.clears, path.name)
            if (path.hold) {
                verify(sheet.isSaving, path.name)
                fixture.hold(path.hold, false)
                tryCompare(sheet, "isSaving", false)
                compare(sheet.operationError, null, path.name)
            }
        }
        compare(names(sheet), ["Ana Maria"])
    }

    // Return in the name field and the confirm button in quick succession save once, in either
    // order: the popover closes on the first, and a second Return finds the save running.
    function test_returnAndConfirmInQuickSuccessionSaveOnce() {
        const { sheet } = make(["Ana Lima"])
        testCase.Window.window.requestActivate()
        tryVerify(() => testCase.Window.window.active)
        const rounds = [
            { name: " Bo  Chen", first: confirm => keyClick(Qt.Key_Return) },
            { name: "Cy\tDee ", first: confirm => mouseClick(confirm) },
        ]
        let calls = 0
        for (const round of rounds) {
            fixture.hold("addPerson", true)
            mouseClick(sheet.addButton)
            tryCompare(sheet.editorPopup, "opened", true)
            const field = findChild(sheet.editorPopup.contentItem, "editorNameField")
            const confirm = findChild(sheet.editorPopup.contentItem, "editorConfirmButton")
            tryCompare(field, "activeFocus", true)
            for (const c of round.name) keyClick(c === "\t" ? " " : c)
            verify(confirm.enabled)
            round.first(confirm)
            compare(sheet.isAdding, false)
            compare(sheet.editedName, "")
            verify(sheet.isSaving)
            keyClick(Qt.Key_Return)
            sheet.submit("add")
            verify(!confirm.enabled)
            fixture.hold("addPerson", false)
            tryCompare(sheet, "isSaving", false)
            compare(fixture.calls("addPerson"), ++calls, round.name)
        }
        compare(names(sheet), ["Ana Lima", "Bo Chen", "Cy Dee"])
        compare(sheet.editorPopup.visible, false)
    }

    // Return in the sheet is "Done", except while a save runs.
    function test_returnIsDone() {
        const { sheet } = make(["Ana Lima"])
        testCase.Window.window.requestActivate()
        tryVerify(() => testCase.Window.window.active)
        let dismissals = 0
        sheet.dismissAction = () => { ++dismissals }
        sheet.searchField.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(dismissals, 1)
        fixture.hold("deletePerson", true)
        sheet.requestDeletion(sheet.filteredPeople.personAt(0))
        tryCompare(sheet.deleteAlert, "opened", true)
        sheet.deleteAlert.confirmButton.press()
        verify(sheet.isSaving)
        tryCompare(sheet.deleteAlert, "visible", false)
        sheet.searchField.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(dismissals, 1)
        fixture.hold("deletePerson", false)
        tryCompare(sheet, "isSaving", false)
    }

    function test_deleteTitleAndCancel() {
        const { sheet } = make(["Ana Lima"])
        sheet.requestDeletion(sheet.filteredPeople.personAt(0))
        tryCompare(sheet.deleteAlert, "opened", true)
        compare(sheet.deleteAlert.title, "Delete Ana Lima?")
        sheet.deleteAlert.cancelButton.press()
        compare(sheet.personToDelete, null)
        compare(sheet.deleteAlert.title, "Delete Person?")
        tryCompare(sheet.deleteAlert, "visible", false)
        compare(fixture.calls("deletePerson"), 0)

        // Escape cancels as "Cancel" does; Return deletes as "Delete" does.
        sheet.requestDeletion(sheet.filteredPeople.personAt(0))
        tryCompare(sheet.deleteAlert, "opened", true)
        keyClick(Qt.Key_Escape)
        tryCompare(sheet.deleteAlert, "visible", false)
        compare(sheet.personToDelete, null)
        compare(fixture.calls("deletePerson"), 0)
        sheet.requestDeletion(sheet.filteredPeople.personAt(0))
        tryCompare(sheet.deleteAlert, "opened", true)
        keyClick(Qt.Key_Return)
        tryCompare(sheet, "isSaving", false)
        compare(fixture.calls("deletePerson"), 1)
        tryCompare(sheet.filteredPeople, "count", 0)
        compare(sheet.personToDelete, null)
    }

    function findChild(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findChild(item.children[i], name)
            if (found) return found
        }
        return null
    }
}
