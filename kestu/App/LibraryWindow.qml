// A library window. PLACEHOLDER: the library's own views (sidebar, detail, transcript, people)
// are not part of the application yet; until they are, the window shows the shell's menus and a
// short note over the library.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    width: 980
    height: 720
    title: "Kestu"
    visible: true

    Component.onCompleted: shell.registerLibraryWindow(window)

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

    ColumnLayout {
        objectName: "libraryPlaceholder"
        anchors.centerIn: parent
        spacing: 8
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Kestu"
            font.pixelSize: 28
            font.bold: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "The meeting library will appear here."
            opacity: 0.7
        }
    }
}
