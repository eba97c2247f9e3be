import QtQuick
import QtQuick.Layouts
import Kestu.Components

// What every Kestu alert shows, in a window of its own (AlertWindow) or inside a window
// (LibraryAlert): the title, the message and a row of buttons at the foot, the cancel button
// first and the confirming one at the trailing edge, drawn red when destructive. The confirming
// button is the default: Return (or Enter) runs it, and runs the only button of an alert that
// has no confirming one, unless Tab has put the keyboard on the cancel button; Escape cancels.
// Give it the focus while the alert shows.
//
// It only asks: `confirmRequested` and `cancelRequested` go to the alert, which closes itself.
FocusScope {
    id: content

    property string title
    property string message
    // Empty for an alert with one button.
    property string confirmTitle
    property bool destructive: true
    property string cancelTitle: qsTr("Cancel")
    property bool confirmEnabled: true

    signal confirmRequested()
    signal cancelRequested()

    readonly property alias confirmButton: confirmButton
    readonly property alias cancelButton: cancelButton
    readonly property bool hasConfirm: confirmTitle.length > 0

    // Return: the button the keyboard is on (Tab moves it), else the confirming button when there
    // is one (nothing while it is disabled), else the only button.
    function activateDefault() {
        if (!hasConfirm || cancelButton.button.activeFocus) cancelRequested()
        else if (confirmEnabled) confirmRequested()
    }

    implicitWidth: 300
    implicitHeight: column.implicitHeight

    Keys.onReturnPressed: (event) => { activateDefault(); event.accepted = true }
    Keys.onEnterPressed: (event) => { activateDefault(); event.accepted = true }
    Keys.onEscapePressed: (event) => { cancelRequested(); event.accepted = true }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 8

        Text {
            objectName: "alertTitle"
            Layout.fillWidth: true
            text: content.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.bodySize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Text {
            objectName: "alertMessage"
            Layout.fillWidth: true
            visible: text.length > 0
            text: content.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 10
            spacing: 8
            // Equal widths, labels centred.
            VButton {
                id: cancelButton
                objectName: "alertCancelButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                title: content.cancelTitle
                // The only button is the default one, drawn as such.
                configuration: VButtonConfiguration {
                    tintColor: content.hasConfirm ? Theme.text : Theme.white
                    backgroundColor: content.hasConfirm ? Theme.clear : Theme.accentFill
                    verticalSpace: 6
                }
                action: () => content.cancelRequested()
            }
            VButton {
                id: confirmButton
                objectName: "alertConfirmButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                visible: content.hasConfirm
                enabled: content.confirmEnabled
                title: content.confirmTitle
                configuration: VButtonConfiguration {
                    tintColor: Theme.white
                    backgroundColor: content.destructive ? Theme.redFill : Theme.accentFill
                    verticalSpace: 6
                }
                action: () => content.confirmRequested()
            }
        }
    }
}
