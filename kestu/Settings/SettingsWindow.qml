// The settings window: at least 640 × 480, opened at 700 × 600; Ctrl+W and Escape close it. Each
// time it is shown it builds a new SettingsView over the same two view models, so every opening
// starts on "Transcription" and loads it, while the view models keep what they already hold.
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
    // The controls' palette from the theme, which follows the desktop's palette: Qt Quick
    // Controls take only a palette set by the program itself, not one a platform theme delivers.
    color: Theme.window
    palette.window: Theme.window
    palette.windowText: Theme.text
    palette.base: Theme.fieldBackground
    palette.text: Theme.text
    palette.placeholderText: Theme.secondaryText
    palette.button: Theme.menuBackground
    palette.buttonText: Theme.text
    // The style draws a combo box's arrows and a pressed scroll bar in the palette's dark shade.
    palette.dark: Theme.secondaryText
    palette.toolTipBase: Theme.menuBackground
    palette.toolTipText: Theme.text
    palette.highlight: Theme.accentFill
    palette.highlightedText: Theme.white

    // Ctrl+W (the desktop's Close key) and Escape close the window. Escape is a key of the
    // content, so that an open list (the language picker's) closes first.
    Shortcut {
        sequences: [StandardKey.Close]
        onActivated: settingsWindow.close()
    }

    Loader {
        objectName: "settingsContent"
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: (event) => { event.accepted = true; settingsWindow.close() }
        active: settingsWindow.visible
        sourceComponent: Component {
            SettingsView {
                focus: true
                viewModel: settingsWindow.viewModel
                aiViewModel: settingsWindow.aiViewModel
            }
        }
    }
}
