import QtQuick
import QtQuick.Controls
import QtTest
import Kestu.Components
import Kestu.Transcript
import Kestu.Test.LibraryViews
import Kestu.TestSupport

TestCase {
    id: testCase
    name: "Transcript"
    width: 800
    height: 640
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    // A Tab stop beside the view, so that the chain leaves the view's list once each round.
    Item { objectName: "stopBesideTheView"; activeFocusOnTab: true; width: 1; height: 1 }
    Component { id: transcriptComponent; MeetingTranscriptView { width: testCase.width; height: testCase.height } }

    property var fixture
    property var viewModel
    property var seeks: []

    // The view as the completed-meeting view hosts it, over the real view model.
    function make(meeting, names) {
        // One view model per test function: rows of a table reuse it with new lists.
        if (!fixture) {
            fixture = createTemporaryObject(fixtureComponent, testCase)
            viewModel = fixture.create({})
        }
        const people = fixture.setPeople(names || [])
        if (meeting.assignments) {
            meeting.assignments = meeting.assignments.map(a => ({ speaker: a.speaker, person: people[a.person] }))
        }
        fixture.setMeetings([meeting])
        const id = viewModel.meetings[0].id
        viewModel.selectedMeetingID = id
        seeks = []
        const view = createTemporaryObject(transcriptComponent, testCase)
        const guard = (f, fallback) => () => viewModel ? f() : fallback
        view.meeting = Qt.binding(guard(() => viewModel.meetings[0], null))
        view.people = Qt.binding(guard(() => viewModel.people, []))
        view.models = Qt.binding(guard(() => viewModel.transcriptionModels, null))
        view.isRetranscribing = Qt.binding(guard(() => viewModel.retranscribingMeetingID === id, false))
        view.isSelectingConfiguration = Qt.binding(guard(() => viewModel.selectingTranscriptionConfigurationMeetingIDs.indexOf(id) >= 0, false))
        view.retranscriptionProgress = Qt.binding(guard(() => viewModel.retranscribingMeetingID === id ? viewModel.retranscriptionProgress : 0, 0))
        view.transcriptionError = Qt.binding(guard(() => viewModel.transcriptionErrors[id] !== undefined ? viewModel.transcriptionErrors[id] : null, null))
        view.seekAction = seconds => { seeks.push(seconds) }
        view.selectModelAction = modelID => viewModel.selectTranscriptionModel(modelID)
        view.selectLanguageAction = languageID => viewModel.selectTranscriptionLanguage(languageID)
        view.retranscribeAction = () => viewModel.retranscribeSelectedMeeting()
        view.assignPersonToUnknownTurnAction = (personID, turnID) => viewModel.assignPersonToUnknownTurn(personID, turnID)
        view.assignPersonAction = (personID, speakerID) => viewModel.assignPerson(personID, speakerID)
        view.addPersonAndAssignAction = (name, speakerID) => viewModel.addPersonAndAssign(name, speakerID)
        view.addPersonAndAssignToUnknownTurnAction = (name, turnID) => viewModel.addPersonAndAssignToUnknownTurn(name, turnID)
        waitForRendering(view)
        return view
    }
    function init() {
        fixture = null
        viewModel = null
    }
    function row(view, index) {
        view.list.positionViewAtIndex(index, ListView.Contain)
        return view.list.itemAtIndex(index)
    }
    function menuTexts(view, turnIndex) {
        const r = row(view, turnIndex)
        view.openSpeakerMenu(r.turn, r.speakerButton)
        const menu = view.speakerMenu
        const texts = []
        for (let i = 0; i < menu.count; ++i) {
            const item = menu.itemAt(i)
            texts.push(item.kind === "separator" ? "—" : item.text + (item.symbol ? " [" + item.symbol + "]" : ""))
        }
        menu.close()
        return texts
    }
    function menuItem(view, turnIndex, objectName) {
        const r = row(view, turnIndex)
        view.openSpeakerMenu(r.turn, r.speakerButton)
        for (let i = 0; i < view.speakerMenu.count; ++i)
            if (view.speakerMenu.itemAt(i).objectName === objectName) return view.speakerMenu.itemAt(i)
        return null
    }

    // Tab and Shift+Tab walk the header and every turn's speaker and time buttons, more turns than
    // the view shows; each one is in sight of the list once it holds the keyboard, clear of the
    // blurred band at the top, also the header's when the chain comes round to them again.
    function test_everyTurnsButtonsAreScrolledIntoSight() {
        const transcript = []
        for (let i = 0; i < 40; ++i) transcript.push({ speaker: 1 + i % 3, text: "Turn " + i + " says something worth keeping." })
        const view = make({ title: "Sync", transcript: transcript })
        // A stop's name, its clock for a time button, and whether it lies clear of the band (or
        // the list is at its top, where the band does not show).
        const describe = item => JSON.stringify({
            name: item.objectName === "timeButton" ? item.clock : item.objectName,
            clear: item.mapToItem(view.list, 0, 0).y >= 50 || view.list.atYBeginning
        })
        view.header.forceActiveFocus(Qt.TabFocusReason)
        for (const backwards of [false, true]) {
            const walk = TestSupport.walkTabChain(view.list, view.list, backwards, describe)
            compare(walk.rounds, 2, "round the chain twice")
            const stops = walk.stops.map(stop => Object.assign({}, stop, JSON.parse(stop.name)))
            // The first turn starts at 0 s, the 40th at 195 s.
            for (const clock of ["00:00", "03:15"]) verify(stops.some(stop => stop.name === clock), "the turn at " + clock + " was reached")
            for (const stop of stops) {
                const name = stop.name + " at press " + stop.step + (backwards ? " backwards" : "")
                verify(stop.inSight, name + " is in sight")
                verify(stop.clear, name + " is below the blurred band")
            }
        }
    }

    function test_metadataLines() {
        const rows = [
            { spec: {}, text: "Unknown transcription model" },
            { spec: { transcriptModel: "parakeetTDTv3" }, text: ModelHelper.descriptor("parakeetTDTv3").name + " · Unknown language" },
            { spec: { transcriptModel: "parakeetTDTv3", transcriptLanguage: "automatic" },
              text: ModelHelper.descriptor("parakeetTDTv3").name + " · " + ModelHelper.languageDisplayName("automatic", Qt.locale().name) },
        ]
        for (const r of rows) {
            const spec = Object.assign({ title: "Sync", transcript: [{ speaker: 1, text: "Hello" }] }, r.spec)
            compare(make(spec).header.metadata, r.text)
        }
    }

    function test_headerActionBySituation() {
        // Transcript made with the meeting's chosen model and language: nothing to retranscribe.
        let view = make({ title: "Sync", model: "parakeetTDTv3", language: "automatic", transcriptModel: "parakeetTDTv3",
                          transcriptLanguage: "automatic", transcript: [{ speaker: 1, text: "Hello" }] })
        compare(view.header.actionTitle, "Retranscribe")
        verify(view.header.isActionDisabled)
        compare(view.header.actionHelp, "Choose a different model to retranscribe this meeting")
        verify(!view.pickersDisabled)

        // Another model chosen: enabled.
        view = make({ title: "Sync", model: "whisperSmall", language: "automatic", transcriptModel: "parakeetTDTv3",
                      transcriptLanguage: "automatic", transcript: [{ speaker: 1, text: "Hello" }] })
        verify(!view.header.isActionDisabled)
        compare(view.header.actionHelp, "Replace the transcript using the selected model")

        // A model change in flight disables the action and the pickers.
        fixture.hold("selectModel", true)
        viewModel.selectTranscriptionModel("whisperLargeV3")
        tryCompare(view, "isSelectingConfiguration", true)
        verify(view.header.isActionDisabled)
        verify(view.pickersDisabled)
        fixture.fail("selectModel", "The model is not downloaded")
        fixture.hold("selectModel", false)
        tryCompare(view, "isSelectingConfiguration", false)
        tryCompare(view, "transcriptionError", "The model is not downloaded")
        const header = view.list.headerItem
        waitForRendering(view)
        verify(view.list.headerItem !== null)
    }

    function test_retranscriptionAsksOnlyWithASummary() {
        // No summary: at once, and the stages show while it runs.
        let view = make({ title: "Sync", model: "whisperSmall", transcriptModel: "parakeetTDTv3", transcriptLanguage: "automatic",
                          transcript: [{ speaker: 1, text: "Hello" }] })
        fixture.hold("retranscribe", true)
        view.header.actionButton.press()
        tryCompare(view, "isRetranscribing", true)
        compare(view.confirmsRetranscription, false)
        compare(view.header.actionTitle, "Retranscribing…")
        verify(view.header.isActionDisabled)
        const stages = []
        for (const stage of [1, 2, 3]) {
            fixture.reportTranscriptionStage(stage)
            stages.push(view.stageText)
        }
        compare(stages, ["Preparing audio and offline models…", "Transcribing and detecting speakers…", "Assembling transcript…"])
        // The speaker menus are disabled, the time buttons still seek.
        const r = row(view, 0)
        verify(!r.speakerButton.enabled)
        compare(r.speakerButton.Accessible.description, "Assignment unavailable while retranscribing")
        r.timeButton.clicked()
        compare(seeks.length, 1)
        fixture.hold("retranscribe", false)
        tryCompare(view, "isRetranscribing", false)
        compare(fixture.calls("retranscribe"), 1)

        // With a summary: the alert first; Cancel changes nothing, Retranscribe runs it.
        view = make({ title: "Sync", model: "whisperSmall", transcriptModel: "parakeetTDTv3", transcriptLanguage: "automatic",
                      summary: { overview: "S" }, transcript: [{ speaker: 1, text: "Hello" }] })
        view.header.actionButton.press()
        verify(view.confirmsRetranscription)
        tryCompare(view.confirmation, "opened", true)
        compare(view.confirmation.title, "Replace transcript?")
        view.confirmation.cancelButton.press()
        tryCompare(view.confirmation, "visible", false)
        compare(view.confirmsRetranscription, false)
        fixture.settle()
        compare(fixture.calls("retranscribe"), 1, "only the first meeting's")
        view.header.actionButton.press()
        tryCompare(view.confirmation, "opened", true)
        view.confirmation.confirmButton.press()
        tryVerify(() => fixture.calls("retranscribe") === 2)
        compare(view.confirmsRetranscription, false)

        // The keys: Escape cancels, Return retranscribes.
        fixture.settle()
        for (const [key, calls] of [[Qt.Key_Escape, 2], [Qt.Key_Return, 3]]) {
            view.header.actionButton.press()
            tryCompare(view.confirmation, "opened", true)
            keyClick(key)
            tryCompare(view.confirmation, "visible", false)
            compare(view.confirmsRetranscription, false)
            fixture.settle()
            tryVerify(() => fixture.calls("retranscribe") === calls, 2000, "key " + key)
        }
    }

    function test_noSpeechFoundAndCopy() {
        let view = make({ title: "Sync", transcript: [] })
        compare(view.list.count, 0)
        verify(view.list.footerItem.children[0].visible)
        Clipboard.copyText("before")
        view.header.copyButton.press()
        compare(Clipboard.text(), "")

        view = make({ title: "Sync" })
        verify(view.list.footerItem.children[0].visible)
        view.header.copyButton.press()
        compare(Clipboard.text(), "", "no transcript: nothing happens")

        view = make({ title: "Sync", transcript: [{ speaker: 1, text: "Hello there" }, { speaker: null, text: "Hi" }],
                      assignments: [{ speaker: 1, person: 0 }] }, ["Ana Lima"])
        view.header.copyButton.press()
        compare(Clipboard.text(), TranscriptText.plainText(view.meeting, view.people))
        verify(Clipboard.text().indexOf("Ana Lima\nHello there") > 0)
        verify(!view.list.footerItem.children[0].visible)
    }

    function test_speakerLabelsAndMenus() {
        const view = make({ title: "Sync", transcript: [
            { speaker: 1, text: "One" }, { speaker: 2, text: "Two" }, { speaker: null, text: "Who" }, { speaker: 3, text: "Gone" }],
            assignments: [{ speaker: 1, person: 1 }, { speaker: 3, person: 0 }] }, ["Zed Gone", "Ana Lima"])
        // Zed is assigned to speaker 3 but then leaves the library.
        const ids = viewModel.people.map(p => p.id)
        fixture.setPeople(["Ana Lima", "Bo Chen", "Cy Dee"])
        const labels = [0, 1, 2, 3].map(i => row(view, i).speakerButton.contentItem.text)
        compare(labels, ["Speaker 1", "Speaker 2", "Unknown Speaker", "Speaker 3"])
    }

    function test_speakerMenuTable() {
        const view = make({ title: "Sync", transcript: [
            { speaker: 1, text: "One" }, { speaker: 2, text: "Two" }, { speaker: null, text: "Who" }, { speaker: 3, text: "Gone" }],
            assignments: [{ speaker: 1, person: 0 }] }, ["Ana Lima", "Bo Chen"])
        compare(row(view, 0).speakerButton.contentItem.text, "Ana Lima")
        verify(row(view, 0).children[0].children[0].visible, "avatar of the shown person")
        // The shown person carries the checkmark, every other person the person symbol.
        compare(menuTexts(view, 0), ["Unassigned", "—", "Ana Lima [checkmark]", "Bo Chen [person]", "—", "Add Person…"])
        compare(menuTexts(view, 1), ["Ana Lima [person]", "Bo Chen [person]", "—", "Add Person…"])
        compare(menuTexts(view, 2), ["Ana Lima [person]", "Bo Chen [person]", "—", "Add Person…"])
        compare(Qt.colorEqual(row(view, 1).speakerButton.contentItem.color, Theme.accent), true)
        compare(row(view, 0).speakerButton.Accessible.description, "Assign a person")
        compare(row(view, 2).speakerButton.Accessible.description, "Assign a person to this transcript section")

        // Choosing the checked person assigns again; "Unassigned" removes.
        menuItem(view, 0, "person:" + viewModel.people[0].id).triggered()
        tryVerify(() => fixture.calls("assignPerson") === 1)
        compare(fixture.lastArguments("assignPerson").slice(1), ["1", viewModel.people[0].id])
        fixture.settle()
        menuItem(view, 0, "unassign").triggered()
        tryVerify(() => fixture.calls("assignPerson") === 2)
        compare(fixture.lastArguments("assignPerson").slice(1), ["1", ""])
        tryCompare(row(view, 0).speakerButton.contentItem, "text", "Speaker 1")
    }

    // An assignment changes the rows in place: the list keeps its rows (and so its scroll position
    // and focus) instead of building them again.
    function test_anAssignmentKeepsTheRows() {
        const view = make({ title: "Sync", transcript: [{ speaker: 1, text: "One" }, { speaker: 2, text: "Two" }] },
                          ["Ana Lima"])
        const first = row(view, 0)
        const second = row(view, 1)
        menuItem(view, 1, "person:" + viewModel.people[0].id).triggered()
        tryCompare(second.speakerButton.contentItem, "text", "Ana Lima")
        verify(row(view, 1) === second, "the assigned row is the same item")
        verify(row(view, 0) === first, "the other row is the same item")
        compare(first.speakerButton.contentItem.text, "Speaker 1")
        verify(second.person !== null && second.person.fullName === "Ana Lima")
        compare(view.turns.count, 2)
    }

    function test_menusWithoutPeople() {
        const view = make({ title: "Sync", transcript: [{ speaker: 1, text: "One" }, { speaker: null, text: "Who" }] })
        compare(menuTexts(view, 0), ["—", "Add Person…"])
        compare(menuTexts(view, 1), ["Add Person…"])
    }

    function test_anUnknownTurnGetsTheNextSpeakerNumber() {
        const view = make({ title: "Sync", transcript: [
            { speaker: 1, text: "One" }, { speaker: null, text: "Who" }, { speaker: 3, text: "Three" }, { speaker: null, text: "Other" }] },
            ["Ana Lima"])
        menuItem(view, 1, "person:" + viewModel.people[0].id).triggered()
        tryVerify(() => fixture.calls("assignPersonToUnknownTurn") === 1)
        tryVerify(() => view.meeting.turns[1].speakerID === 4)
        tryCompare(row(view, 1).speakerButton.contentItem, "text", "Ana Lima")
        compare(row(view, 3).speakerButton.contentItem.text, "Unknown Speaker")
    }

    function test_timeButtonShowsTheClockAndSeeks() {
        const view = make({ title: "Sync", transcript: [{ speaker: 1, text: "Late", start: 65.9 }] })
        const r = row(view, 0)
        compare(r.timeButton.contentItem.text, "01:05")
        compare(r.timeButton.Accessible.name, "Jump to 01:05")
        r.timeButton.clicked()
        compare(seeks, [65.9])
    }

    // Clicks on "Add" while the first one is being saved add one person.
    function test_clicksOnAddWhileSubmittingAddOnePerson() {
        const view = make({ title: "Sync", transcript: [{ speaker: 2, text: "Two" }] }, ["Ana Lima"])
        menuItem(view, 0, "add").triggered()
        view.speakerMenu.close()
        tryCompare(view.addPersonSheet, "opened", true)
        const sheet = view.addPersonView
        view.newPersonName = "Bo Chen"
        fixture.hold("addPersonAndAssign", true)
        mouseClick(sheet.addButton)
        verify(sheet.isSubmitting)
        verify(findChild(sheet, "personProgress").visible)
        mouseClick(sheet.addButton)
        mouseDoubleClickSequence(sheet.addButton)
        fixture.hold("addPersonAndAssign", false)
        tryCompare(view.addPersonSheet, "visible", false)
        compare(fixture.calls("addPersonAndAssign"), 1)
        tryCompare(viewModel.people, "length", 2)
        tryCompare(row(view, 0).speakerButton.contentItem, "text", "Bo Chen")
    }

    // Opened from the speaker menu with the keyboard, the sheet takes the keys in its name field
    // (a space no longer reaches the speaker button behind it) and gives the keyboard back to that
    // button when it closes.
    function test_theAddPersonSheetKeepsTheKeyboard() {
        const view = make({ title: "Sync", transcript: [{ speaker: 2, text: "Two" }] }, ["Ana Lima"])
        const button = row(view, 0).speakerButton
        button.forceActiveFocus()
        keyClick(Qt.Key_Space)
        tryCompare(view.speakerMenu, "opened", true)
        // Down to "Add Person…", past the person and the divider.
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Down)
        compare(view.speakerMenu.itemAt(view.speakerMenu.currentIndex).objectName, "add")
        keyClick(Qt.Key_Return)
        tryCompare(view.addPersonSheet, "opened", true)
        tryCompare(view.speakerMenu, "visible", false)
        tryVerify(() => view.addPersonView.nameField.activeFocus, 2000, "the name field has the keyboard")
        for (const key of ["B", "o", " ", "C"]) keyClick(key)
        compare(view.newPersonName, "Bo C")
        wait(50)
        verify(!view.speakerMenu.visible, "the space stayed in the sheet")
        keyClick(Qt.Key_Escape)
        tryCompare(view.addPersonSheet, "visible", false)
        verify(button.activeFocus, "back to the speaker button")
        compare(view.newPersonName, "")
    }

    function test_addPersonSheet() {
        const view = make({ title: "Sync", transcript: [{ speaker: 2, text: "Two" }, { speaker: null, text: "Who" }] })
        menuItem(view, 0, "add").triggered()
        tryCompare(view.addPersonSheet, "opened", true)
        const sheet = view.addPersonView
        compare(sheet.nameField.text, "")

        // Blanks and line breaks keep Add disabled.
        for (const blank of ["", "   ", " \n\t "]) {
            view.newPersonName = blank
            verify(!sheet.addButton.enabled, JSON.stringify(blank))
        }
        // A failure keeps the name and shows its text.
        fixture.fail("addPersonAndAssign", "The selected speaker or person is no longer available")
        view.newPersonName = "  Ana \n  Lima "
        fixture.hold("addPersonAndAssign", true)
        sheet.addButton.press()
        verify(sheet.isSubmitting)
        verify(!sheet.nameField.enabled)
        verify(!sheet.addButton.enabled)
        verify(!sheet.cancelButton.enabled)
        sheet.add()   // a second activation starts nothing
        fixture.hold("addPersonAndAssign", false)
        tryCompare(sheet, "isSubmitting", false)
        compare(fixture.calls("addPersonAndAssign"), 1)
        compare(fixture.lastArguments("addPersonAndAssign")[0], "Ana Lima")
        compare(sheet.errorMessage, "The selected speaker or person is no longer available")
        verify(view.addPersonSheet.opened)
        compare(view.newPersonName, "  Ana \n  Lima ")

        // Success closes the sheet and clears the name; the person is assigned.
        fixture.fail("addPersonAndAssign", null)
        sheet.addButton.press()
        tryCompare(view.addPersonSheet, "visible", false)
        compare(view.newPersonName, "")
        compare(view.newPersonAssignment, null)
        tryCompare(row(view, 0).speakerButton.contentItem, "text", "Ana Lima")

        // Cancel (and any closing) clears the typed name without calling the view model.
        menuItem(view, 1, "add").triggered()
        tryCompare(view.addPersonSheet, "opened", true)
        compare(sheet.errorMessage, null)
        view.newPersonName = "Bo"
        sheet.cancelButton.press()
        tryCompare(view.addPersonSheet, "visible", false)
        compare(view.newPersonName, "")
        menuItem(view, 1, "add").triggered()
        tryCompare(view.addPersonSheet, "opened", true)
        view.newPersonName = "Bo"
        view.addPersonSheet.close()
        tryCompare(view, "newPersonName", "")
        compare(fixture.calls("addPersonAndAssignToUnknownTurn"), 0)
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
