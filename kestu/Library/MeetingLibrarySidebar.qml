import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestu.Components
import Kestu.Library

// The sidebar column of the library window: the title and the record button, the search field,
// the meetings in date sections (selection bound to the view model by id, arrow keys included),
// a context menu per row that deletes, the "People" button and the empty states.
//
// The window owns the search text and the presentation flags; `host` is the object that holds
// them (`searchText`, `isDeleteConfirmationPresented`, `isStopConfirmationPresented`,
// `isPeopleManagementPresented`) and the sidebar writes them there. `onNewMeetingAction` is the
// window's new-meeting request (permission gate, then start); it may return a Promise or a
// PendingOperation. The rows are MeetingSidebarRow.qml, given `meeting` and `isSelected`.
Item {
    id: sidebar

    required property var viewModel
    property var host: null
    property var onNewMeetingAction: null
    // The row view's file, relative to this file (tests give a stand-in).
    property url rowSource: "MeetingSidebarRow.qml"

    readonly property string searchText: host && host.searchText !== undefined ? host.searchText : ""
    readonly property bool isRecording: viewModel ? viewModel.hasRecordingMeeting : false
    readonly property bool recordEnabled: isRecording || !(viewModel && viewModel.isBusy)
    readonly property alias sectionsModel: sections
    readonly property alias list: list
    readonly property alias recordButton: recordButton
    readonly property alias searchField: searchField
    readonly property alias peopleButton: peopleButton
    readonly property alias contextMenu: contextMenu
    readonly property alias emptyState: emptyState
    readonly property alias loadingState: loadingState
    readonly property alias noResultsState: noResultsState

    implicitWidth: 280

    function setFlag(name, value) {
        if (host) host[name] = value
    }
    function select(meetingID) {
        if (viewModel) viewModel.selectedMeetingID = meetingID
    }
    // The record button's action: stopping always goes through the window's confirmation.
    function record() {
        if (isRecording) {
            setFlag("isStopConfirmationPresented", true)
            return null
        }
        return onNewMeetingAction ? onNewMeetingAction() : null
    }
    // Opens a row's context menu.
    function openContextMenu(meetingID, canDelete, item, x, y) {
        contextMenu.meetingID = meetingID
        contextMenu.canDelete = canDelete
        contextMenu.popup(item, x, y)
    }

    MeetingSectionsModel {
        id: sections
        viewModel: sidebar.viewModel
        searchText: sidebar.searchText
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Top bar: the title, a spacer and the record button.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 12
            Layout.topMargin: 10
            Layout.preferredHeight: 36
            spacing: 8
            Text {
                text: qsTr("Kestu")
                font.pixelSize: Theme.title3Size
                font.weight: Font.Bold
                color: Theme.text
            }
            Item { Layout.fillWidth: true }
            VButton {
                id: recordButton
                objectName: "recordButton"
                title: sidebar.isRecording ? qsTr("Stop Recording") : qsTr("New Meeting")
                symbol: sidebar.isRecording ? "square.fill" : "record.circle"
                help: sidebar.isRecording ? qsTr("Stop recording") : qsTr("Record a new meeting")
                enabled: sidebar.recordEnabled
                configuration: VButtonConfiguration {
                    tintColor: sidebar.isRecording ? Theme.white : Theme.text
                    backgroundColor: sidebar.isRecording ? Theme.redFill : Theme.clear
                }
                action: sidebar.record
            }
        }

        // The search field with its clear button.
        TextField {
            id: searchField
            objectName: "meetingSearchField"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            Layout.bottomMargin: 6
            placeholderText: qsTr("Search meetings")
            text: sidebar.searchText
            leftPadding: 28
            rightPadding: 26
            font.pixelSize: Theme.bodySize
            onTextEdited: sidebar.setFlag("searchText", text)
            Keys.onDownPressed: list.forceActiveFocus()
            Symbol {
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                name: "magnifyingglass"
                size: Theme.bodySize + 3
                color: Theme.secondaryText
            }
            Symbol {
                id: clearSearch
                objectName: "clearSearchButton"
                anchors.right: parent.right
                anchors.rightMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                visible: searchField.text.length > 0
                name: "xmark.circle.fill"
                size: Theme.bodySize + 3
                color: Theme.tertiaryText
                Accessible.ignored: false
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Clear")
                TapHandler { onTapped: sidebar.setFlag("searchText", "") }
            }
        }

        ListView {
            id: list
            objectName: "meetingList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: sections
            focus: true
            // A stop of the Tab chain: the arrow keys then move the selection.
            activeFocusOnTab: true
            keyNavigationEnabled: false
            boundsBehavior: Flickable.StopAtBounds
            currentIndex: sidebar.viewModel ? sections.rowOf(sidebar.viewModel.selectedMeetingID) + 0 * sections.count : -1
            highlightFollowsCurrentItem: false
            section.property: "section"
            section.criteria: ViewSection.FullString
            section.delegate: Text {
                required property string section
                width: ListView.view.width
                leftPadding: 16
                topPadding: 12
                bottomPadding: 4
                text: section
                textFormat: Text.PlainText
                font.pixelSize: Theme.subheadlineSize
                font.weight: Font.DemiBold
                color: Theme.secondaryText
            }
            Keys.onUpPressed: sidebar.moveSelection(-1)
            Keys.onDownPressed: sidebar.moveSelection(1)
            Keys.onMenuPressed: {
                const item = list.itemAtIndex(list.currentIndex)
                if (item) sidebar.openContextMenu(item.meetingID, item.canDeleteMeeting, item, 16, item.height / 2)
            }

            delegate: Item {
                id: rowItem
                required property int index
                required property string meetingID
                required property var meeting
                required property bool canDeleteMeeting
                readonly property bool isSelected: sidebar.viewModel !== null && sidebar.viewModel !== undefined
                    && sidebar.viewModel.selectedMeetingID === meetingID
                readonly property alias rowView: rowLoader.item

                objectName: "meetingRow:" + meetingID
                width: ListView.view.width
                implicitHeight: rowLoader.item ? rowLoader.item.implicitHeight + 4 : 40

                Rectangle {
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    anchors.topMargin: 2
                    anchors.bottomMargin: 2
                    radius: 8
                    color: rowItem.isSelected ? Theme.separator : "transparent"
                    // While the list holds the keyboard, its selected row shows it.
                    FocusRing {
                        objectName: "rowFocusRing"
                        shown: rowItem.isSelected && list.activeFocus
                        gap: 0
                        radius: 10
                    }
                }
                Loader {
                    id: rowLoader
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    source: sidebar.rowSource
                }
                Binding { target: rowLoader.item; property: "meeting"; value: rowItem.meeting; when: rowLoader.status === Loader.Ready }
                Binding { target: rowLoader.item; property: "isSelected"; value: rowItem.isSelected; when: rowLoader.status === Loader.Ready }
                // Without the row view (not loaded) the title stands in.
                Text {
                    visible: rowLoader.status !== Loader.Ready
                    anchors.verticalCenter: parent.verticalCenter
                    x: 16
                    text: rowItem.meeting ? rowItem.meeting.title : ""
                    color: Theme.text
                }
                TapHandler {
                    acceptedButtons: Qt.LeftButton
                    onTapped: {
                        sidebar.select(rowItem.meetingID)
                        list.forceActiveFocus()
                    }
                }
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: (eventPoint) => sidebar.openContextMenu(rowItem.meetingID, rowItem.canDeleteMeeting, rowItem,
                                                                    eventPoint.position.x, eventPoint.position.y)
                }
            }
        }

        // Bottom bar: "People" at the leading edge.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 14
            VButtonStyle {
                id: peopleButton
                objectName: "peopleButton"
                text: qsTr("People")
                symbol: "person.2"
                configuration: VButtonConfiguration { horizontalSpace: 10; verticalSpace: 5 }
                onClicked: sidebar.setFlag("isPeopleManagementPresented", true)
            }
            Item { Layout.fillWidth: true }
        }
    }

    // While the first list of meetings is read (a second or more for a large library), a
    // spinner; the empty states only once it is in.
    readonly property bool isLoading: viewModel ? viewModel.isLoading : false
    ProgressSpinner {
        id: loadingState
        objectName: "loadingMeetingsState"
        anchors.centerIn: parent
        width: 20
        height: 20
        visible: sidebar.isLoading && sections.libraryIsEmpty
        color: Theme.secondaryText
        Accessible.role: Accessible.Indicator
        Accessible.name: qsTr("Loading meetings")
    }

    // The empty states, centred over the list.
    ContentUnavailableView {
        id: emptyState
        objectName: "noMeetingsState"
        anchors.centerIn: parent
        width: parent.width
        visible: sections.libraryIsEmpty && !sidebar.isLoading
        symbol: "waveform.and.mic"
        title: qsTr("No Meetings Yet")
        description: qsTr("Recorded meetings appear here")
    }
    ContentUnavailableView {
        id: noResultsState
        objectName: "noResultsState"
        anchors.centerIn: parent
        width: parent.width
        visible: !sections.libraryIsEmpty && sections.count === 0
        search: true
        searchText: sidebar.searchText
    }

    // The list taking the keyboard shows its selected row, which draws the ring.
    FocusScroller { scope: list }

    AppMenu {
        id: contextMenu
        objectName: "meetingContextMenu"
        property string meetingID
        property bool canDelete: false
        PickerMenuItem {
            objectName: "deleteMeetingMenuItem"
            text: qsTr("Delete Meeting")
            symbol: "trash"
            destructive: true
            enabled: contextMenu.canDelete
            onTriggered: {
                // Select first: the window's alert deletes the selected meeting.
                sidebar.select(contextMenu.meetingID)
                sidebar.setFlag("isDeleteConfirmationPresented", true)
            }
        }
    }

    Shortcut {
        sequence: "Ctrl+Shift+R"
        enabled: sidebar.recordEnabled && !recordButton.isLoading
        onActivated: recordButton.press()
    }

    function moveSelection(step) {
        if (sections.count === 0) return
        const current = viewModel ? sections.rowOf(viewModel.selectedMeetingID) : -1
        const next = current < 0 ? (step > 0 ? 0 : sections.count - 1)
                                 : Math.min(Math.max(current + step, 0), sections.count - 1)
        select(sections.meetingIDAt(next))
        list.positionViewAtIndex(next, ListView.Contain)
    }
}
