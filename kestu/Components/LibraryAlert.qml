import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Kestu.Components

// An alert inside a window: a modal dialog centred in the window showing AlertContent (title,
// message, the cancel button and the confirming one, drawn red when destructive). It takes the
// keyboard while open: Return runs the default button, Escape (or a click outside) cancels; the
// focus goes back where it was when it closes. `confirmed` or `cancelled` is emitted once per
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

    readonly property alias confirmButton: content.confirmButton
    readonly property alias cancelButton: content.cancelButton
    readonly property alias content: content

    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: 320
    padding: 20

    QtObject {
        id: state_
        property bool answered: false
        // The item that had the focus before the alert opened.
        property Item focusBefore: null
    }
    onAboutToShow: {
        state_.answered = false
        state_.focusBefore = FocusReturn.activeFocusItem(alert.parent)
    }
    onOpened: content.forceActiveFocus()
    onClosed: {
        if (!state_.answered) { state_.answered = true; alert.cancelled() }
        FocusReturn.restore(state_.focusBefore)
        state_.focusBefore = null
    }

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
    contentItem: AlertContent {
        id: content
        focus: true
        title: alert.title
        message: alert.message
        confirmTitle: alert.confirmTitle
        destructive: alert.destructive
        cancelTitle: alert.cancelTitle
        confirmEnabled: alert.confirmEnabled
        onConfirmRequested: alert.confirm()
        onCancelRequested: alert.cancel()
    }
}
