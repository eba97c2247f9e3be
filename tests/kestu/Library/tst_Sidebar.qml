import QtQuick
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews
import Kestu.TestSupport

TestCase {
    id: testCase
    name: "Sidebar"
    width: 320
    height: 560
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component {
        id: hostComponent
        QtObject {
            property string searchText
            property bool isDeleteConfirmationPresented: false
            property bool isStopConfirmationPresented: false
            property bool isPeopleManagementPresented: false
            property int newMeetingRequests: 0
        }
    }
    Component {
        id: sidebarComponent
        MeetingLibrarySidebar {
            width: testCase.width
            height: testCase.height
            rowSource: Qt.resolvedUrl("standins/SidebarRowStandIn.qml")
        }
    }

    property var fixture
    property var host
    property var sidebar

    function make(meetings) {
        fixture = createTemporaryObject(fixtureComponent, testCase)
        const viewModel = fixture.create()
        host = createTemporaryObject(hostComponent, testCase)
        sidebar = createTemporaryObject(sidebarComponent, testCase, {
            viewModel: viewModel, host: host,
            onNewMeetingAction: function() { host.newMeetingRequests++; return null }
        })
        const ids = meetings ? fixture.setMeetings(meetings) : []
        waitForRendering(sidebar)
        return ids
    }
    function row(id) { return findChild(sidebar.list, "meetingRow:" + id) }
    function headers() {
        const result = []
        for (let i = 0; i < sidebar.list.count; ++i) {
            const item = sidebar.list.itemAtIndex(i)
            if (item && (result.length === 0 || result[result.length - 1] !== item.ListView.section))
                result.push(item.ListView.section)
        }
        return result
    }

    function cleanup() { TestSupport.removeTranslations() }

    function test_anEmptyLibraryInvitesToRecord() {
        make()
        verify(sidebar.emptyState.visible)
        compare(sidebar.emptyState.titleItem.text, "No Meetings Yet")
        compare(sidebar.emptyState.descriptionItem.text, "Recorded meetings appear here")
        verify(!sidebar.noResultsState.visible)
        verify(sidebar.searchField.visible)
        compare(sidebar.searchField.placeholderText, "Search meetings")
        verify(sidebar.peopleButton.visible)
        verify(sidebar.recordButton.enabled)
        compare(sidebar.recordButton.title, "New Meeting")
        mouseClick(sidebar.peopleButton)
        verify(host.isPeopleManagementPresented)
    }

    // A large library takes a while to read: meanwhile the sidebar shows that it loads, not that
    // there is nothing, and the list fills once the meetings are in.
    function test_aLibraryThatLoadsSaysNothingWrong() {
        fixture = createTemporaryObject(fixtureComponent, testCase)
        const viewModel = fixture.create({ loading: true })
        host = createTemporaryObject(hostComponent, testCase)
        sidebar = createTemporaryObject(sidebarComponent, testCase, { viewModel: viewModel, host: host })
        waitForRendering(sidebar)
        verify(viewModel.isLoading)
        verify(!sidebar.emptyState.visible, "no \u201cNo Meetings Yet\u201d while loading")
        verify(!sidebar.noResultsState.visible)
        verify(sidebar.loadingState.visible)
        const meetings = []
        for (let i = 0; i < 500; ++i) meetings.push({ title: "Meeting " + i, minutesAgo: 60 * i })
        fixture.setMeetings(meetings)
        tryCompare(viewModel, "isLoading", false)
        verify(!sidebar.loadingState.visible)
        verify(!sidebar.emptyState.visible)
        compare(sidebar.list.count, 500)
    }

    // A library that loads and turns out empty invites to record.
    function test_aLoadedEmptyLibraryInvitesToRecord() {
        fixture = createTemporaryObject(fixtureComponent, testCase)
        const viewModel = fixture.create({ loading: true })
        sidebar = createTemporaryObject(sidebarComponent, testCase, { viewModel: viewModel })
        verify(!sidebar.emptyState.visible)
        fixture.setMeetings([])
        tryCompare(viewModel, "isLoading", false)
        verify(sidebar.emptyState.visible)
        verify(!sidebar.loadingState.visible)
    }

    function test_aSearchWithoutMatchesNamesItsText() {
        make([{ title: "Weekly sync" }, { title: "Design review", minutesAgo: 30 }])
        compare(sidebar.list.count, 2)
        host.searchText = "budget"
        tryCompare(sidebar.noResultsState, "visible", true)
        compare(sidebar.noResultsState.titleItem.text, "No Results for “budget”")
        compare(sidebar.noResultsState.descriptionItem.text, "Check the spelling or try a new search.")
        verify(!sidebar.emptyState.visible)
        // Typing writes the window's text; the clear button empties it.
        sidebar.searchField.forceActiveFocus()
        sidebar.searchField.selectAll()
        keyClick(Qt.Key_D); keyClick(Qt.Key_E)
        compare(host.searchText, "de")
        compare(sidebar.list.count, 1)
        mouseClick(findChild(sidebar.searchField, "clearSearchButton"))
        compare(host.searchText, "")
        compare(sidebar.list.count, 2)
        verify(!sidebar.noResultsState.visible)
    }

    function test_aLargeLibraryIsSearchedOffTheGuiThreadAndShowsTheNewestSearch() {
        const meetings = []
        for (let i = 0; i < 40; ++i) meetings.push({ title: "Meeting " + i, minutesAgo: i + 1 })
        meetings.push({ title: "Budget review", minutesAgo: 60 })
        const ids = make(meetings)
        tryCompare(sidebar.list, "count", 41)
        // Two keys in a row: the list follows the second.
        host.searchText = "meeting 1"
        host.searchText = "budget"
        tryCompare(sidebar.list, "count", 1)
        compare(sidebar.sectionsModel.meetingIDAt(0), ids[40])
        wait(50)
        compare(sidebar.list.count, 1)
        host.searchText = ""
        tryCompare(sidebar.list, "count", 41)
    }

    function test_sectionHeadersAreNotTranslated() {
        TestSupport.installTranslations({ "Today": "Heute", "Yesterday": "Gestern", "Search meetings": "Besprechungen suchen" })
        make([{ title: "Now", minutesAgo: 0 }, { title: "Yesterday's", minutesAgo: 60 * 24 + 1 },
              { title: "Last week", minutesAgo: 60 * 24 * 4 }, { title: "Long ago", minutesAgo: 60 * 24 * 40 }])
        compare(sidebar.searchField.placeholderText, "Besprechungen suchen")
        const shown = headers()
        verify(shown.indexOf("Today") === 0 || shown[0] === "Yesterday", JSON.stringify(shown))
        verify(shown.indexOf("Previous 7 Days") >= 0, JSON.stringify(shown))
        compare(shown[shown.length - 1], "Earlier")
        verify(shown.indexOf("Heute") < 0 && shown.indexOf("Gestern") < 0)
    }

    function test_theRecordButtonOnlyAsksToStopWhileRecording() {
        make([{ title: "Live", status: "recording", recordingAssetName: null }])
        const button = sidebar.recordButton
        compare(button.title, "Stop Recording")
        compare(button.symbol, "square.fill")
        compare(button.configuration.backgroundColor, Theme.redFill)
        compare(button.configuration.tintColor, Theme.white)
        verify(button.enabled)
        mouseClick(button)
        verify(host.isStopConfirmationPresented)
        host.isStopConfirmationPresented = false
        sidebar.list.forceActiveFocus()
        keySequence("Ctrl+Shift+R")
        verify(host.isStopConfirmationPresented)
        fixture.settle()
        compare(fixture.calls("stop"), 0)
        compare(host.newMeetingRequests, 0)
    }

    function test_newMeetingIsDisabledWhileBusyWithoutARecording() {
        make([{ title: "Transcribing", status: "processing" }])
        compare(sidebar.recordButton.title, "New Meeting")
        verify(!sidebar.recordButton.enabled)
        sidebar.list.forceActiveFocus()
        keySequence("Ctrl+Shift+R")
        mouseClick(sidebar.recordButton)
        compare(host.newMeetingRequests, 0)
        fixture.setMeetings([{ title: "Done" }])
        tryCompare(sidebar.recordButton, "enabled", true)
        keySequence("Ctrl+Shift+R")
        compare(host.newMeetingRequests, 1)
        mouseClick(sidebar.recordButton)
        compare(host.newMeetingRequests, 2)
    }

    function test_deleteFromTheContextMenuSelectsThatMeetingFirst() {
        const ids = make([{ title: "First", minutesAgo: 1 }, { title: "Second", minutesAgo: 2 },
                          { title: "Busy", minutesAgo: 3, status: "processing" }])
        sidebar.viewModel.selectedMeetingID = ids[0]
        mouseClick(row(ids[1]), 20, 10, Qt.RightButton)
        tryCompare(sidebar.contextMenu, "opened", true)
        const item = findChild(sidebar.contextMenu.contentItem, "deleteMeetingMenuItem")
        verify(item.enabled)
        compare(item.text, "Delete Meeting")
        compare(item.symbol, "trash")
        verify(item.destructive, "drawn red")
        compare(sidebar.contextMenu.background.radius, 8, "the app's menu look")
        mouseClick(item)
        compare(sidebar.viewModel.selectedMeetingID, ids[1])
        verify(host.isDeleteConfirmationPresented)
        fixture.settle()
        compare(fixture.calls("delete"), 0)
        // A meeting being transcribed cannot be deleted: the item is there, disabled.
        host.isDeleteConfirmationPresented = false
        sidebar.contextMenu.close()
        mouseClick(row(ids[2]), 20, 10, Qt.RightButton)
        tryCompare(sidebar.contextMenu, "opened", true)
        verify(!findChild(sidebar.contextMenu.contentItem, "deleteMeetingMenuItem").enabled)
        sidebar.contextMenu.close()
        // The menu key opens it for the selected row.
        sidebar.list.forceActiveFocus()
        keyClick(Qt.Key_Menu)
        tryCompare(sidebar.contextMenu, "opened", true)
        compare(sidebar.contextMenu.meetingID, ids[1])
        sidebar.contextMenu.close()
    }

    // The list taking the keyboard by Tab shows its selected row, which draws the ring, also when
    // the list was scrolled away from it (by the wheel, or a selection made elsewhere).
    function test_tabIntoTheListShowsTheSelectedRow() {
        const meetings = []
        for (let i = 0; i < 40; ++i) meetings.push({ title: "Meeting " + i, minutesAgo: 1 + i })
        const ids = make(meetings)
        for (const selected of [ids[39], ids[0]]) {
            sidebar.viewModel.selectedMeetingID = selected
            if (selected === ids[0]) sidebar.list.positionViewAtEnd()
            else sidebar.list.positionViewAtBeginning()
            sidebar.searchField.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Tab)
            verify(sidebar.list.activeFocus)
            const current = sidebar.list.currentItem
            compare(current.meetingID, selected)
            tryVerify(() => TestSupport.isInSight(current, sidebar.list), 60000, "the selected row is in sight")
            verify(findChild(current, "rowFocusRing").visible)
        }
        // The list is one stop: Tab goes on to "People" and leaves the list where it is.
        const contentY = sidebar.list.contentY
        keyClick(Qt.Key_Tab)
        verify(sidebar.peopleButton.activeFocus)
        compare(sidebar.list.contentY, contentY)
    }

    function test_selectionFollowsTheViewModelAndTheKeys() {
        const ids = make([{ title: "A", minutesAgo: 1 }, { title: "B", minutesAgo: 2 }, { title: "C", minutesAgo: 3 }])
        mouseClick(row(ids[1]), 20, 10)
        compare(sidebar.viewModel.selectedMeetingID, ids[1])
        verify(row(ids[1]).isSelected)
        verify(row(ids[1]).rowView.isSelected)
        verify(!row(ids[0]).rowView.isSelected)
        compare(row(ids[1]).rowView.meeting.title, "B")
        keyClick(Qt.Key_Down)
        compare(sidebar.viewModel.selectedMeetingID, ids[2])
        keyClick(Qt.Key_Down)
        compare(sidebar.viewModel.selectedMeetingID, ids[2])
        keyClick(Qt.Key_Up); keyClick(Qt.Key_Up)
        compare(sidebar.viewModel.selectedMeetingID, ids[0])
        // A selection made elsewhere shows as the selected row.
        sidebar.viewModel.selectedMeetingID = ids[2]
        verify(row(ids[2]).rowView.isSelected)
        verify(!row(ids[0]).rowView.isSelected)
    }
}
