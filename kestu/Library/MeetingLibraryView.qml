import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components
import Kestu.Library
import Kestu.People

// The root view of a library window: the sidebar and detail columns over the one shared
// MeetingLibraryViewModel, the one-time permission explanation before the first recording, the
// people sheet and the window's three alerts (delete, stop, error).
//
// Each window keeps its own view state here (search text, flags, the completed meeting's tab);
// the sidebar and the detail read and write it through `host`. The view model's meetings,
// selection and error text are shared by every window: an error raises the alert in all of them
// and dismissing it in one closes it everywhere. "hasExplainedMeetingPermissions" is the
// application's one stored flag (LibraryDefaults), so a Continue in one window holds in all.
Item {
    id: window

    required property var viewModel

    // View state of this window.
    property bool isPermissionExplanationPresented: false
    property bool isDeleteConfirmationPresented: false
    property bool isStopConfirmationPresented: false
    property bool isPeopleManagementPresented: false
    property string selectedCompletedSection: "summary"
    property string searchText: ""

    readonly property bool hasExplainedPermissions: LibraryDefaults.hasExplainedMeetingPermissions
    readonly property alias sidebar: sidebar
    readonly property alias detail: detail
    readonly property alias permissionSheet: permissionSheet
    readonly property alias peopleSheet: peopleSheet
    readonly property alias deleteAlert: deleteAlert
    readonly property alias stopAlert: stopAlert
    readonly property alias errorAlert: errorAlert
    // Times the window asked for the speech-model snapshot on becoming key.
    property int modelReloads: 0

    // The window opens at 980 × 720 and is never smaller than 870 × 600 (the shell's window sets both).
    implicitWidth: 980
    implicitHeight: 720
    readonly property size minimumSize: Qt.size(870, 600)
    readonly property alias splitView: split

    // "New Meeting": the explanation first, once; then the start.
    function requestNewMeeting() {
        if (!LibraryDefaults.hasExplainedMeetingPermissions) {
            isPermissionExplanationPresented = true
            return null
        }
        return viewModel.startMeeting()
    }
    function continueAfterPermissionExplanation() {
        LibraryDefaults.hasExplainedMeetingPermissions = true
        isPermissionExplanationPresented = false
        return viewModel.startMeeting()
    }
    function reloadTranscriptionModels() {
        modelReloads++
        viewModel.reloadTranscriptionModels()
    }

    // The two columns; the sidebar's width is dragged at the hairline between them.
    SplitView {
        id: split
        objectName: "librarySplitView"
        anchors.fill: parent
        orientation: Qt.Horizontal

        handle: Rectangle {
            id: splitHandle
            implicitWidth: 1
            color: Theme.separator
            // A grab area wider than the hairline.
            containmentMask: Item {
                x: (splitHandle.width - width) / 2
                width: 9
                height: splitHandle.height
            }
        }

        MeetingLibrarySidebar {
            id: sidebar
            SplitView.minimumWidth: 240
            SplitView.preferredWidth: 280
            SplitView.maximumWidth: 360
            viewModel: window.viewModel
            host: window
        }
        MeetingLibraryDetail {
            id: detail
            SplitView.fillWidth: true
            viewModel: window.viewModel
            host: window
        }
    }
    Component.onCompleted: {
        sidebar.onNewMeetingAction = () => window.requestNewMeeting()
        detail.onNewMeetingAction = () => window.requestNewMeeting()
        detail.onStopMeetingAction = () => { window.isStopConfirmationPresented = true }
        if (viewModel) viewModel.load()
        if (hasError) errorAlert.open()
    }

    // Selection changes: every window refreshes once per change.
    Connections {
        target: window.viewModel
        function onSelectedMeetingIDChanged() { window.viewModel.refreshSelection() }
    }

    // Becoming key reloads the speech-model snapshot, except for the first activation after the
    // window is shown (Qt reports it as a change).
    QtObject {
        id: keyState
        property bool seenFirstActivation: false
    }
    Connections {
        target: window.Window.window
        function onActiveChanged() {
            if (!window.Window.window.active) return
            if (!keyState.seenFirstActivation) {
                keyState.seenFirstActivation = true
                return
            }
            window.reloadTranscriptionModels()
        }
    }

    // --- Sheets ---

    Sheet {
        id: permissionSheet
        objectName: "permissionSheet"
        visible: false
        onClosed: window.isPermissionExplanationPresented = false
        contentItem: MeetingPermissionExplanationView {
            id: permissionView
            Component.onCompleted: {
                onCancelAction = () => { window.isPermissionExplanationPresented = false }
                onContinueAction = () => window.continueAfterPermissionExplanation()
            }
        }
    }
    onIsPermissionExplanationPresentedChanged: isPermissionExplanationPresented ? permissionSheet.open() : permissionSheet.close()

    Sheet {
        id: peopleSheet
        objectName: "peopleSheet"
        onClosed: window.isPeopleManagementPresented = false
        // The search field takes the keyboard; the popovers give it back to the sheet.
        initialFocusItem: peopleLoader.item ? peopleLoader.item.searchField : null
        contentItem: Loader {
            id: peopleLoader
            objectName: "peopleLoader"
            focus: true
            // A new sheet on every presentation: its state starts afresh.
            active: window.isPeopleManagementPresented
            sourceComponent: Component { PeopleManagementView { focus: true } }
            onLoaded: {
                item.viewModel = window.viewModel
                item.dismissAction = () => peopleSheet.close()
            }
        }
    }
    onIsPeopleManagementPresentedChanged: isPeopleManagementPresented ? peopleSheet.open() : peopleSheet.close()

    // --- Alerts ---

    LibraryAlert {
        id: deleteAlert
        objectName: "deleteConfirmation"
        parent: Overlay.overlay
        title: qsTr("Delete Meeting?")
        message: qsTr("The recording, transcript, and summary will be permanently removed")
        confirmTitle: qsTr("Delete")
        cancelTitle: qsTr("Cancel")
        onConfirmed: {
            window.isDeleteConfirmationPresented = false
            window.viewModel.deleteSelectedMeeting()
        }
        onCancelled: window.isDeleteConfirmationPresented = false
    }
    onIsDeleteConfirmationPresentedChanged: isDeleteConfirmationPresented ? deleteAlert.open() : deleteAlert.close()

    LibraryAlert {
        id: stopAlert
        objectName: "stopConfirmation"
        parent: Overlay.overlay
        title: "Stop Recording?"
        message: "Kestu will stop recording and start transcribing this meeting"
        confirmTitle: "Stop"
        cancelTitle: "Keep recording"
        onConfirmed: {
            window.isStopConfirmationPresented = false
            window.viewModel.stopMeeting()
        }
        onCancelled: window.isStopConfirmationPresented = false
    }
    onIsStopConfirmationPresentedChanged: isStopConfirmationPresented ? stopAlert.open() : stopAlert.close()

    // Open exactly while the shared error text exists (an empty text included); closing it in
    // any way clears the text for every window.
    LibraryAlert {
        id: errorAlert
        objectName: "errorAlert"
        parent: Overlay.overlay
        title: qsTr("Kestu Couldn’t Complete the Action")
        message: window.viewModel && window.viewModel.hasError ? window.viewModel.errorMessage : ""
        confirmTitle: ""
        cancelTitle: qsTr("OK")
        onCancelled: if (window.viewModel && window.viewModel.hasError) window.viewModel.dismissError()
    }
    readonly property bool hasError: viewModel ? viewModel.hasError : false
    onHasErrorChanged: hasError ? errorAlert.open() : errorAlert.close()
}
