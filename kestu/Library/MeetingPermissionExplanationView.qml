import QtQuick
import QtQuick.Layouts
import Kestu.Components

// The sheet shown before the first recording: why the recorder needs the microphone and the
// system audio, with "Cancel" (Escape) and "Continue" (Return). Never smaller than 500 × 260.
Item {
    id: view

    property var onCancelAction: null
    // Returns a Promise or PendingOperation (the button shows its progress), or nothing.
    property var onContinueAction: null
    readonly property alias cancelButton: cancelButton
    readonly property alias continueButton: continueButton

    implicitWidth: Math.max(500, column.implicitWidth + 64)
    implicitHeight: Math.max(260, column.implicitHeight + 64)

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        spacing: 20

        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "waveform.and.mic"
            size: Theme.largeTitleSize + 10
            color: Theme.accent
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Record the whole conversation")
                font.pixelSize: Theme.title2Size
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 420
                text: qsTr("Kestu needs microphone and system audio access to capture both your voice and remote participants. Audio and transcripts stay on this computer")
                color: Theme.secondaryText
                font.pixelSize: Theme.bodySize
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            VButton {
                id: cancelButton
                objectName: "permissionCancelButton"
                title: "Cancel"
                action: function() { if (view.onCancelAction) view.onCancelAction() }
            }
            VButton {
                id: continueButton
                objectName: "permissionContinueButton"
                title: "Continue"
                configuration: VButtonConfiguration {
                    tintColor: Theme.white
                    backgroundColor: Theme.accentFill
                }
                action: function() { return view.onContinueAction ? view.onContinueAction() : null }
            }
        }
    }

    Shortcut {
        sequence: "Escape"
        enabled: view.visible && cancelButton.enabled
        onActivated: cancelButton.press()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: view.visible && continueButton.enabled
        onActivated: continueButton.press()
    }
}
