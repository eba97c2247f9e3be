import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components

// An alert of the library window: a modal dialog centred in the window with a title, a message
// and up to two buttons, the confirming one first (drawn red when destructive) and the cancel
// one second; Escape or a click outside cancels. `confirmed` or `cancelled` is emitted once per
// closing, then the dialog closes. Without `confirmTitle` only the cancel button shows.
Dialog {
    id: alert

    property string message
    property string confirmTitle
    property bool destructive: true
    property string cancelTitle: qsTr("Cancel")
    property bool confirmEnabled: true

    signal confirmed()
    signal cancelled()

    readonly property alias confirmButton: confirmButton
    readonly property alias cancelButton: cancelButton

    modal: true
    dim: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: 300
    padding: 20
    topPadding: 20

    QtObject {
        id: state_
        property bool answered: false
    }
    onAboutToShow: state_.answered = false
    onClosed: if (!state_.answered) { state_.answered = true; alert.cancelled() }

    function confirm() {
        if (state_.answered) return
        state_.answered = true
        alert.close()
        alert.confirmed()
    }
    function cancel() {
        if (state_.answered) return
        state_.answered = true
        alert.close()
        alert.cancelled()
    }

    background: Rectangle {
        radius: 12
        color: Theme.menuBackground
        border.color: Theme.separator
    }
    header: Item { implicitHeight: 0 }
    contentItem: ColumnLayout {
        spacing: 10
        Text {
            objectName: "alertTitle"
            Layout.fillWidth: true
            text: alert.title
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
            text: alert.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 8
            VButton {
                id: confirmButton
                objectName: "alertConfirmButton"
                Layout.fillWidth: true
                visible: alert.confirmTitle.length > 0
                enabled: alert.confirmEnabled
                title: alert.confirmTitle
                configuration: VButtonConfiguration {
                    tintColor: Theme.white
                    backgroundColor: alert.destructive ? Theme.red : Theme.accent
                }
                action: () => alert.confirm()
            }
            VButton {
                id: cancelButton
                objectName: "alertCancelButton"
                Layout.fillWidth: true
                title: alert.cancelTitle
                action: () => alert.cancel()
            }
        }
    }
}
