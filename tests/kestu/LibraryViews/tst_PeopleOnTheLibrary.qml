import QtQuick
import QtQuick.Controls
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.People
import Kestu.Transcript
import Kestu.Test.LibraryViews

// The people sheet and the transcript's speaker assignment over the application's view model
// and the real SQLite library in a temporary folder: what the views send is what the library
// keeps, and what the library changes is what the views show.
TestCase {
    id: testCase
    name: "PeopleOnTheLibrary"
    width: 800
    height: 640
    visible: true
    when: windowShown

    Component { id: libraryComponent; LibraryFixture {} }
    Component { id: sheetComponent; PeopleManagementView { width: testCase.width; height: testCase.height } }
    Component {
        id: completedComponent
        CompletedMeetingView { width: testCase.width; height: testCase.height; selectedSection: "transcript" }
    }

    property var library
    property var viewModel

    function init() {
        library = createTemporaryObject(libraryComponent, testCase)
        viewModel = library.create()
    }
    // The view model frees an operation once it has finished: its outcome is read as it does.
    function finish(operation) {
        let done = false
        let failure = ""
        const settle = () => {
            done = true
            if (operation.failed) failure = operation.error
        }
        if (operation.isFinished) settle()
        else operation.finished.connect(settle)
        tryVerify(() => done)
        compare(failure, "")
        library.settle()
    }
    function names(sheet) { return sheet.filteredPeople.shownPeople().map(p => p.fullName) }

    function test_thePeopleSheetEditsTheLibrary() {
        const [meeting] = library.storeMeetings([{ title: "Sync", transcript: [{ speaker: 1, text: "a" }, { speaker: 2, text: "b" }] }])
        const sheet = createTemporaryObject(sheetComponent, testCase, { viewModel: viewModel })
        waitForRendering(sheet)
        verify(findChild(sheet, "noPeopleYet").visible)

        // Add: Return in the name field sends the normalised name.
        sheet.beginAdding()
        tryCompare(sheet.editorPopup, "opened", true)
        const field = findChild(sheet.editorPopup.contentItem, "editorNameField")
        field.forceActiveFocus()
        sheet.editedName = "  Zoe \n  Adler "
        keyClick(Qt.Key_Return)
        tryCompare(sheet, "isSaving", false)
        compare(sheet.operationError, null)
        compare(library.storedPeople(), ["Zoe Adler"])
        tryCompare(sheet.list, "count", 1)

        // Two speakers of one meeting assigned to Zoe count as one meeting.
        const zoe = viewModel.people[0].id
        viewModel.selectedMeetingID = meeting
        finish(viewModel.assignPerson(zoe, 1))
        finish(viewModel.assignPerson(zoe, 2))
        compare(library.storedAssignment(meeting, 2), zoe)
        tryCompare(sheet.list.itemAtIndex(0).assignmentLabel, "text", "Assigned in 1 meeting")

        // Rename; a person added elsewhere shows up in name order.
        sheet.beginRenaming(sheet.filteredPeople.personAt(0))
        sheet.editedName = "Zoe Adler-Berg"
        sheet.submit(sheet.editor)
        tryCompare(sheet, "isSaving", false)
        compare(library.storedPeople(), ["Zoe Adler-Berg"])
        library.storePeople(["Ann Bell"])
        tryCompare(sheet.list, "count", 2)
        compare(names(sheet), ["Ann Bell", "Zoe Adler-Berg"])

        // Delete: the person and every assignment to them leave the library.
        sheet.requestDeletion(sheet.filteredPeople.personAt(1))
        sheet.deletePendingPerson()
        tryCompare(sheet, "isSaving", false)
        compare(sheet.operationError, null)
        compare(library.storedPeople(), ["Ann Bell"])
        compare(library.storedAssignmentCount(meeting), 0)
        tryCompare(sheet.list, "count", 1)

        // A person that left the library meanwhile: the banner says so, for a rename and a delete.
        const ann = sheet.filteredPeople.personAt(0)
        sheet.requestDeletion(ann)
        library.deleteStoredPerson(ann.id)
        sheet.deletePendingPerson()
        tryCompare(sheet, "isSaving", false)
        compare(sheet.operationError, "The selected speaker or person is no longer available")
        compare(sheet.personToDelete.fullName, "Ann Bell")
        library.settle()
        compare(sheet.list.count, 0)
        const bo = library.storePeople(["Bo Chen"])[0]
        sheet.beginRenaming(sheet.filteredPeople.personAt(0))
        compare(sheet.operationError, null)
        library.deleteStoredPerson(bo)
        sheet.editedName = "Bo Chen-Li"
        sheet.submit(sheet.editor)
        tryCompare(sheet, "isSaving", false)
        compare(sheet.operationError, "The selected speaker or person is no longer available")
        compare(library.storedPeople(), [])
    }

    // The transcript tab as the completed-meeting view hosts it, with its actions on the view
    // model: assignments, the add-person sheet and an unknown turn reach the library.
    function test_speakerAssignmentReachesTheLibrary() {
        const [ana] = library.storePeople(["Ana Lima"])
        const [meeting] = library.storeMeetings([{ title: "Sync", transcript: [
            { speaker: 1, text: "One" }, { speaker: 2, text: "Two" }, { speaker: null, text: "Who" }, { speaker: 3, text: "Three" }] }])
        viewModel.selectedMeetingID = meeting
        const host = createTemporaryObject(completedComponent, testCase, { viewModel: viewModel, meeting: null })
        host.meeting = Qt.binding(() => viewModel ? viewModel.selectedMeeting : null)
        tryVerify(() => host.content !== null && host.content.list !== undefined)
        const view = host.content
        waitForRendering(view)
        const row = index => {
            view.list.positionViewAtIndex(index, ListView.Contain)
            return view.list.itemAtIndex(index)
        }
        const label = index => row(index) ? row(index).speakerButton.contentItem.text : undefined
        const choose = (index, name) => {
            view.openSpeakerMenu(row(index).turn, row(index).speakerButton)
            for (let i = 0; i < view.speakerMenu.count; ++i) {
                if (view.speakerMenu.itemAt(i).objectName === name) {
                    view.speakerMenu.itemAt(i).triggered()
                    view.speakerMenu.close()
                    return
                }
            }
            fail("no menu item " + name)
        }

        choose(0, "person:" + ana)
        tryVerify(() => label(0) === "Ana Lima", 5000, "Ana Lima")
        compare(library.storedAssignment(meeting, 1), ana)
        choose(0, "unassign")
        tryVerify(() => label(0) === "Speaker 1", 5000, "Speaker 1")
        compare(library.storedAssignment(meeting, 1), "")

        // The unknown turn gets the next speaker number, 4, assigned to Ana.
        choose(2, "person:" + ana)
        tryVerify(() => label(2) === "Ana Lima", 5000, "Ana Lima")
        library.settle()
        compare(library.storedTurnSpeakers(meeting), [1, 2, 4, 3])
        compare(library.storedAssignment(meeting, 4), ana)

        // Add Person… for speaker 2, with two clicks on Add: one person, one assignment.
        choose(1, "add")
        tryCompare(view.addPersonSheet, "opened", true)
        view.newPersonName = " Bo   Chen "
        const add = view.addPersonView.addButton
        mouseClick(add)
        mouseClick(add)
        tryCompare(view.addPersonSheet, "visible", false)
        library.settle()
        compare(library.storedPeople(), ["Ana Lima", "Bo Chen"])
        const bo = viewModel.people[1].id
        compare(library.storedAssignment(meeting, 2), bo)
        tryVerify(() => label(1) === "Bo Chen", 5000, "Bo Chen")

        // A speaker whose assigned person leaves the library is shown by number again.
        library.deleteStoredPerson(bo)
        library.settle()
        tryVerify(() => label(1) === "Speaker 2", 5000, "Speaker 2")
        compare(library.storedAssignment(meeting, 2), "")
        // The host lets go of the view model before the library fixture takes it away.
        host.viewModel = null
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
