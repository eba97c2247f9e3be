import QtQuick
import QtQuick.Layouts
import Kestu.Components

// The detail pane with no meeting selected: an invitation to record, "New Meeting" and a link
// to the settings window (disabled while the library is busy).
ContentUnavailableView {
    id: view

    property bool isSettingsDisabled: false
    // The window's new-meeting request: returns a Promise or PendingOperation, or nothing.
    property var onNewMeetingAction: null
    readonly property alias newMeetingButton: newMeetingButton
    readonly property alias settingsButton: settingsButton

    symbol: "waveform.and.mic"
    title: qsTr("Record a Meeting")
    description: qsTr("Capture system audio and your microphone, then create a private on-device transcript.")

    VButton {
        id: newMeetingButton
        objectName: "emptyDetailNewMeetingButton"
        title: "New Meeting"
        configuration: VButtonConfiguration {
            tintColor: Theme.white
            backgroundColor: Theme.accentFill
        }
        action: function() { return view.onNewMeetingAction ? view.onNewMeetingAction() : null }
    }
    VButtonStyle {
        id: settingsButton
        objectName: "openAISettingsButton"
        text: qsTr("Open AI Settings")
        enabled: !view.isSettingsDisabled
        onClicked: if (AppActions.openSettings) AppActions.openSettings()
    }
}
