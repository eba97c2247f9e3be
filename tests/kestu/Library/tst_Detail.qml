import QtQuick
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews
import Kestu.TestSupport

TestCase {
    id: testCase
    name: "Detail"
    width: 760
    height: 560
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component {
        id: hostComponent
        QtObject {
            property bool isDeleteConfirmationPresented: false
            property string selectedCompletedSection: "summary"
            property int newMeetingRequests: 0
            property int stopRequests: 0
        }
    }
    Component {
        id: detailComponent
        MeetingLibraryDetail {
            width: testCase.width
            height: testCase.height
            summaryViewSource: Qt.resolvedUrl("standins/SummaryStandIn.qml")
            transcriptViewSource: Qt.resolvedUrl("standins/TranscriptStandIn.qml")
        }
    }
    Component {
        id: sheetComponent
        MeetingPermissionExplanationView {}
    }

    property var fixture
    property var host
    property var detail
    property var viewModel

    function make(meetings) {
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create()
        host = createTemporaryObject(hostComponent, testCase)
        detail = createTemporaryObject(detailComponent, testCase, {
            viewModel: viewModel, host: host,
            onNewMeetingAction: function() { host.newMeetingRequests++; return viewModel.startMeeting() },
            onStopMeetingAction: function() { host.stopRequests++ }
        })
        const ids = meetings ? fixture.setMeetings(meetings) : []
        return ids
    }
    function select(id) {
        viewModel.selectedMeetingID = id
        viewModel.refreshSelection()
        waitForRendering(detail)
    }

    function cleanup() { fixture && fixture.hold("start", false) }

    function test_withoutASelectionTheEmptyDetailInvitesToRecord() {
        make([{ title: "Earlier meeting" }])
        viewModel.selectedMeetingID = ""
        verify(detail.emptyDetail.visible)
        verify(!detail.actionsMenu.visible)
        compare(detail.emptyDetail.titleItem.text, "Record a Meeting")
        compare(detail.emptyDetail.descriptionItem.text,
                "Capture system audio and your microphone, then create a private on-device transcript.")
        verify(detail.emptyDetail.settingsButton.enabled)
        // "New Meeting" shows its progress while the start runs; a second press starts nothing.
        fixture.hold("start", true)
        const button = detail.emptyDetail.newMeetingButton
        mouseClick(button)
        verify(button.isLoading)
        mouseClick(button)
        compare(host.newMeetingRequests, 1)
        fixture.hold("start", false)
        tryCompare(button, "isLoading", false)
        compare(fixture.calls("start"), 1)
    }

    function test_openAISettingsCallsTheShellAndIsDisabledWhileBusy() {
        let opened = 0
        AppActions.openSettings = function() { opened++ }
        make([{ title: "Transcribing", status: "processing" }])
        viewModel.selectedMeetingID = ""
        verify(!detail.emptyDetail.settingsButton.enabled)
        verify(detail.emptyDetail.newMeetingButton.enabled)
        fixture.setMeetings([{ title: "Done" }])
        viewModel.selectedMeetingID = ""
        tryCompare(detail.emptyDetail.settingsButton, "enabled", true)
        mouseClick(detail.emptyDetail.settingsButton)
        compare(opened, 1)
        AppActions.openSettings = null
    }

    function test_meetingActionsDeleteOnlyRaisesTheConfirmation() {
        const cases = [
            { status: "completed", canDelete: true },
            { status: "failed", canDelete: true },
            { status: "interrupted", canDelete: true },
            { status: "recording", canDelete: false },
            { status: "processing", canDelete: false },
        ]
        for (const c of cases) {
            const ids = make([{ title: c.status, status: c.status }])
            select(ids[0])
            verify(!detail.emptyDetail.visible, c.status)
            verify(detail.actionsMenu.visible)
            compare(detail.actionsMenu.help, "Meeting actions")
            compare(detail.deleteMenuItem.text, "Delete Meeting")
            compare(detail.deleteMenuItem.symbol, "trash")
            verify(detail.deleteMenuItem.destructive, "drawn red")
            compare(detail.deleteMenuItem.enabled, c.canDelete, c.status)
            if (c.canDelete) {
                detail.actionsMenu.open()
                tryCompare(detail.actionsMenu.menu, "opened", true)
                mouseClick(detail.deleteMenuItem)
                verify(host.isDeleteConfirmationPresented)
                fixture.settle()
                compare(fixture.calls("delete"), 0)
            }
        }
    }

    function test_deleteIsDisabledWhileTheModelIsBeingChosen() {
        const ids = make([{ title: "Done" }])
        select(ids[0])
        verify(detail.deleteMenuItem.enabled)
        fixture.hold("selectModel", true)
        viewModel.selectTranscriptionModel("whisperSmall")
        tryCompare(detail.deleteMenuItem, "enabled", false)
        fixture.hold("selectModel", false)
        tryCompare(detail.deleteMenuItem, "enabled", true)
    }

    // The content starts right below the meeting header, with no space between them.
    function test_theContentFollowsTheHeaderWithoutAGap() {
        const ids = make([{ title: "Planning", status: "completed" }])
        select(ids[0])
        const headerBottom = detail.header.mapToItem(detail, 0, detail.header.height).y
        compare(detail.content.mapToItem(detail, 0, 0).y, headerBottom)
    }

    // The header.
    // A title too long for the field shows its beginning, also after an edit has ended.
    function test_aLongTitleShowsItsBeginning() {
        const ids = make([{ title: "Weekly sync with the whole product and engineering team about the launch scope and the budget" }])
        select(ids[0])
        const field = detail.header.titleField
        verify(field.contentWidth > field.width, "longer than the field")
        compare(field.cursorPosition, 0)
        field.forceActiveFocus()
        field.cursorPosition = field.length
        field.focus = false
        compare(field.cursorPosition, 0)
        // It ends in "…" at the field's edge while nobody edits it; the field draws it whole while
        // it is edited.
        const shown = detail.header.shownTitle
        verify(shown.visible)
        verify(shown.truncated, "elided")
        compare(shown.text, field.text)
        verify(shown.width <= field.width)
        compare(field.color.a, 0)
        field.forceActiveFocus()
        verify(!shown.visible)
        verify(field.color.a > 0)
        field.focus = false
        verify(shown.visible)
    }

    function test_theTitleIsRenamedOnlyOnReturn() {
        const ids = make([{ title: "Planning", duration: 3725 }])
        select(ids[0])
        const field = detail.header.titleField
        compare(field.text, "Planning")
        compare(field.placeholderText, "Meeting title")
        verify(field.enabled)
        compare(detail.header.durationText, "01:02:05")
        verify(detail.header.dateText.length > 0)
        // Return with the title unchanged still renames.
        field.forceActiveFocus()
        keyClick(Qt.Key_Return)
        tryVerify(() => fixture.calls("rename") === 1)
        compare(fixture.lastArguments("rename")[1], "Planning")
        // Escape and losing focus commit nothing.
        keyClick(Qt.Key_End)
        keyClick(Qt.Key_X)
        compare(viewModel.renameTitle, "Planningx")
        keyClick(Qt.Key_Escape)
        field.focus = false
        fixture.settle()
        compare(fixture.calls("rename"), 1)
        // Leading and trailing spaces: the field keeps them as typed.
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Space); keyClick(Qt.Key_A); keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        tryVerify(() => fixture.calls("rename") === 2)
        compare(field.text, " a ")
    }

    // The field shows the ring while it holds the keyboard. Escape drops an edit: the stored
    // title is back in the field and in `renameTitle`. Tab commits nothing and leaves the edit in
    // `renameTitle`, while the header shows the stored title, the one the sidebar and the library
    // hold; the edit is back when the field takes the keyboard again.
    function test_anEditLeftWithoutReturnShowsTheStoredTitle() {
        const ids = make([{ title: "Planning" }])
        select(ids[0])
        const field = detail.header.titleField
        const shown = detail.header.shownTitle
        const ring = findChild(field, "focusRing")
        verify(ring !== null, "the field has a focus ring")
        verify(!ring.visible)
        const edit = () => {
            field.forceActiveFocus(Qt.TabFocusReason)
            verify(ring.visible, "the ring shows while the field holds the keyboard")
            field.selectAll()
            for (const key of "Budget") keyClick(key)
            compare(viewModel.renameTitle, "Budget")
        }

        edit()
        keyClick(Qt.Key_Escape)
        verify(!field.activeFocus)
        verify(!ring.visible)
        compare(field.text, "Planning")
        compare(viewModel.renameTitle, "Planning")
        compare(shown.text, "Planning")

        edit()
        keyClick(Qt.Key_Tab)
        verify(!field.activeFocus)
        verify(shown.visible)
        compare(shown.text, "Planning", "the header shows the stored title")
        compare(viewModel.renameTitle, "Budget", "the edit stays until the selection changes")
        field.forceActiveFocus(Qt.TabFocusReason)
        compare(field.text, "Budget")
        keyClick(Qt.Key_Escape)
        compare(field.text, "Planning")
        fixture.settle()
        compare(fixture.calls("rename"), 0)
        compare(viewModel.meetings[0].title, "Planning")
    }

    function test_aFailedRenameShowsTheStoredTitleAgain() {
        const ids = make([{ title: "Planning" }])
        select(ids[0])
        fixture.fail("rename", "Meeting title cannot be empty")
        const field = detail.header.titleField
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        tryCompare(viewModel, "hasError", true)
        tryCompare(field, "text", "Planning")
    }

    function test_aRecordingMeetingsTitleIsLockedAndItsClockRuns() {
        const ids = make([{ title: "Live", status: "recording", recordingAssetName: null }])
        select(ids[0])
        verify(!detail.header.titleField.enabled)
        fixture.advanceClock(59)
        tryCompare(detail.header, "durationText", "00:59")
        verify(detail.content.shownView.clockText === "00:59")
    }

    function test_avatarsShowTheAssignedPeople() {
        fixture = null
        const ids = make()
        const people = fixture.setPeople(["Ada Lovelace", "Alan Turing"])
        const meetingIDs = fixture.setMeetings([
            { title: "Pair", transcript: [{ speaker: 1, text: "hi" }, { speaker: 2, text: "hello" }],
              assignments: [{ speaker: 2, person: people[0] }, { speaker: 1, person: people[1] }] },
            { title: "Alone", transcript: [{ speaker: 1, text: "hi" }] }])
        select(meetingIDs[0])
        compare(detail.header.avatars.count, 2)
        compare(detail.header.avatars.speakers[0].fullName, "Alan Turing")
        select(meetingIDs[1])
        compare(detail.header.avatars.count, 0)
    }

    function test_thePermissionSheetKeysAndSize() {
        let cancels = 0, continues = 0
        const sheet = createTemporaryObject(sheetComponent, testCase, {
            onCancelAction: function() { cancels++ },
            onContinueAction: function() { continues++; return null }
        })
        verify(sheet.implicitWidth >= 500)
        verify(sheet.implicitHeight >= 260)
        sheet.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(continues, 1)
        keyClick(Qt.Key_Escape)
        compare(cancels, 1)
        compare(sheet.cancelButton.title, "Cancel")
        compare(sheet.continueButton.title, "Continue")
    }
}
