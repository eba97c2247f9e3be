// A library window. PLACEHOLDER: the library's own views (sidebar, detail, transcript, people)
// are not part of the application yet; until they are, the window shows the shell's menus and a
// minimal view of the library view model (`library`): how many meetings there are, one button that
// starts or stops a recording, and the last error.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    width: 980
    height: 720
    title: "Kestu"
    visible: true

    Component.onCompleted: {
        shell.registerLibraryWindow(window)
        library.load()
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

    ColumnLayout {
        objectName: "libraryPlaceholder"
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 520)
        spacing: 10
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Kestu"
            font.pixelSize: 28
            font.bold: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: library.meetings.length === 1 ? "1 meeting" : library.meetings.length + " meetings"
            opacity: 0.7
        }
        Button {
            objectName: "recordButton"
            Layout.alignment: Qt.AlignHCenter
            text: library.hasRecordingMeeting ? qsTr("Stop Recording") : qsTr("New Meeting")
            enabled: library.hasRecordingMeeting || !library.isBusy
            onClicked: library.hasRecordingMeeting ? library.stopMeeting() : library.startMeeting()
        }
        Label {
            objectName: "errorText"
            Layout.fillWidth: true
            visible: library.hasError
            text: library.errorMessage
            wrapMode: Text.Wrap
            color: "firebrick"
            horizontalAlignment: Text.AlignHCenter
        }
        Label {
            Layout.fillWidth: true
            text: "The meeting library’s views will appear here."
            wrapMode: Text.Wrap
            opacity: 0.5
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
