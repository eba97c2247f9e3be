// The settings window. PLACEHOLDER until the settings views are part of the application.
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    width: 560
    height: 420
    title: qsTr("Settings")
    Label {
        anchors.centerIn: parent
        text: "Transcription and summary settings will appear here."
        opacity: 0.7
    }
}
