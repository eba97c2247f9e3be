import QtQuick
import QtQuick.Layouts
import Kestu.Components

// The waiting state while a recording is transcribed: a spinner, "Creating transcript" and the
// current stage (or "Preparing the saved recording…" before the first stage is known).
Item {
    id: view

    // The stage text; empty before the first stage.
    property string progressMessage
    readonly property alias messageText: message.text

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, Math.max(0, view.width - 48))
        spacing: 20

        ProgressSpinner {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            running: view.visible
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Creating transcript")
                font.pixelSize: Theme.title2Size
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                id: message
                objectName: "processingMessage"
                Layout.alignment: Qt.AlignHCenter
                text: view.progressMessage.length > 0 ? view.progressMessage : "Preparing the saved recording…"
                color: Theme.secondaryText
                font.pixelSize: Theme.bodySize
                textFormat: Text.PlainText
            }
        }
    }
}
