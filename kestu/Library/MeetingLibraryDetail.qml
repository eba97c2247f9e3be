import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestu.Components

// The detail column of the library window: the selected meeting's header over its content by
// status, with the "Meeting Actions" menu at the trailing edge of the column's top bar; with no
// selection, the invitation to record.
//
// `host` holds the window's state that this pane reads and writes: `selectedCompletedSection`
// ("summary" or "transcript") and `isDeleteConfirmationPresented`. `onStopMeetingAction` asks
// the window to confirm a stop; `onNewMeetingAction` is its new-meeting request.
Item {
    id: detail

    required property var viewModel
    property var host: null
    property var onStopMeetingAction: null
    property var onNewMeetingAction: null
    property url summaryViewSource: "MeetingSummaryView.qml"
    property url transcriptViewSource: "qrc:/qt/qml/Kestu/Transcript/MeetingTranscriptView.qml"

    readonly property var selectedMeeting: viewModel ? viewModel.selectedMeeting : null
    readonly property bool hasSelection: selectedMeeting !== null && selectedMeeting !== undefined && selectedMeeting.isValid
    readonly property alias actionsMenu: actionsMenu
    readonly property alias deleteMenuItem: deleteItem
    readonly property alias emptyDetail: emptyDetail
    readonly property Item header: headerLoader.item
    readonly property Item content: contentLoader.item

    MeetingLibraryEmptyDetailView {
        id: emptyDetail
        anchors.fill: parent
        visible: !detail.hasSelection
        isSettingsDisabled: detail.viewModel ? detail.viewModel.isBusy : false
        onNewMeetingAction: function() { return detail.onNewMeetingAction ? detail.onNewMeetingAction() : null }
    }

    ColumnLayout {
        anchors.fill: parent
        visible: detail.hasSelection
        spacing: 0

        // Top bar: the "Meeting Actions" menu at the trailing edge.
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 10
            Layout.rightMargin: 12
            Layout.preferredHeight: 36
            Item { Layout.fillWidth: true }
            VMenu {
                id: actionsMenu
                objectName: "meetingActionsMenu"
                help: qsTr("Meeting actions")
                Accessible.name: qsTr("Meeting Actions")
                label: Component {
                    Row {
                        spacing: 4
                        Symbol { name: "ellipsis.circle"; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: qsTr("Meeting Actions"); color: Theme.text; font.pixelSize: Theme.bodySize }
                    }
                }
                PickerMenuItem {
                    id: deleteItem
                    objectName: "meetingActionsDeleteItem"
                    text: qsTr("Delete Meeting")
                    symbol: "trash"
                    destructive: true
                    enabled: detail.viewModel ? detail.viewModel.canDeleteSelectedMeeting : false
                    onTriggered: if (detail.host) detail.host.isDeleteConfirmationPresented = true
                }
            }
        }

        Loader {
            id: headerLoader
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            active: detail.hasSelection
            sourceComponent: MeetingHeaderView {
                meeting: detail.selectedMeeting
                viewModel: detail.viewModel
            }
        }

        Loader {
            id: contentLoader
            Layout.fillWidth: true
            Layout.fillHeight: true
            active: detail.hasSelection
            sourceComponent: MeetingContentView {
                meeting: detail.selectedMeeting
                viewModel: detail.viewModel
                selectedCompletedSection: detail.host && detail.host.selectedCompletedSection !== undefined
                    ? detail.host.selectedCompletedSection : "summary"
                selectCompletedSection: function(section) { if (detail.host) detail.host.selectedCompletedSection = section }
                onStopMeetingAction: function() { if (detail.onStopMeetingAction) detail.onStopMeetingAction() }
                summaryViewSource: detail.summaryViewSource
                transcriptViewSource: detail.transcriptViewSource
            }
        }
    }
}
