// A library window: the shell's menus over the library's root view, all windows sharing the one
// library view model (`library`), which the view loads when it appears. It opens at 980 × 720 and
// is never smaller than 870 × 600.
import QtQuick
import QtQuick.Controls
import Kestu.Components
import Kestu.Library

ApplicationWindow {
    id: window
    width: libraryView.implicitWidth
    height: libraryView.implicitHeight
    minimumWidth: libraryView.minimumSize.width
    minimumHeight: libraryView.minimumSize.height
    title: "Kestu"
    visible: true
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

    Component.onCompleted: {
        shell.registerLibraryWindow(window)
        // "Manage Models…" and "Open AI Settings" reach the shell's settings window.
        AppActions.openSettings = function() { shell.openSettings() }
    }

    // The menus show the shortcuts of their actions.
    menuBar: AppMenuBar {
        AppMenu {
            objectName: "fileMenu"
            title: qsTr("File")
            Action { text: qsTr("New Window"); shortcut: "Ctrl+N"; onTriggered: shell.newWindow() }
            Action { text: qsTr("Settings…"); shortcut: "Ctrl+,"; onTriggered: shell.openSettings() }
            PickerMenuItem { kind: "separator" }
            Action { text: qsTr("Close Window"); shortcut: "Ctrl+W"; onTriggered: window.close() }
            Action { text: qsTr("Quit"); shortcut: "Ctrl+Q"; onTriggered: shell.quit() }
        }
        AppMenu {
            objectName: "helpMenu"
            title: qsTr("Help")
            Action {
                text: qsTr("Check for Updates…")
                enabled: shell.canCheckForUpdates
                onTriggered: shell.checkForUpdates()
            }
        }
    }

    MeetingLibraryView {
        id: libraryView
        objectName: "libraryView"
        anchors.fill: parent
        viewModel: library
    }
}
