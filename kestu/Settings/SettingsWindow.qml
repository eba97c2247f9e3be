// The settings window: at least 640 × 480, opened at 700 × 600. Each time it is shown it builds a
// new SettingsView over the same two view models, so every opening starts on "Transcription" and
// loads it, while the view models keep what they already hold.
import QtQuick
import Kestu.Components
import QtQuick.Window

Window {
    id: settingsWindow

    property var viewModel
    property var aiViewModel

    title: qsTr("Settings")
    width: 700
    height: 600
    minimumWidth: 640
    minimumHeight: 480
    color: Theme.window

    Loader {
        objectName: "settingsContent"
        anchors.fill: parent
        active: settingsWindow.visible
        sourceComponent: Component {
            SettingsView {
                viewModel: settingsWindow.viewModel
                aiViewModel: settingsWindow.aiViewModel
            }
        }
    }
}
