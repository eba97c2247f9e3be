// A library window: the shell's menus over the library's root view, all windows sharing the one
// library view model (`library`), which the view loads when it appears.
import QtQuick
import QtQuick.Controls
import Kestu.Components
import Kestu.Library

ApplicationWindow {
    id: window
    width: 1100
    height: 720
    title: "Kestu"
    visible: true

    Component.onCompleted: {
        shell.registerLibraryWindow(window)
        // "Manage Models…" and "Open AI Settings" reach the shell's settings window.
        AppActions.openSettings = function() { shell.openSettings() }
    }

    menuBar: MenuBar {
        Menu {
            title: qsTr("File")
            Action { text: qsTr("New Window"); shortcut: "Ctrl+N"; onTriggered: shell.newWindow() }
            Action { text: qsTr("Settings…"); shortcut: "Ctrl+,"; onTriggered: shell.openSettings() }
            MenuSeparator {}
            Action { text: qsTr("Close Window"); shortcut: "Ctrl+W"; onTriggered: window.close() }
            Action { text: qsTr("Quit"); shortcut: "Ctrl+Q"; onTriggered: shell.quit() }
        }
        Menu {
            title: qsTr("Help")
            Action {
                text: qsTr("Check for Updates…")
                enabled: shell.canCheckForUpdates
                onTriggered: shell.checkForUpdates()
            }
        }
    }

    MeetingLibraryView {
        objectName: "libraryView"
        anchors.fill: parent
        viewModel: library
    }
}
