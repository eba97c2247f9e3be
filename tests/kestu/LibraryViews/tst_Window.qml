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
