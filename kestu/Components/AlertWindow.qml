import QtQuick
import QtQuick.Window
import Kestu.Components

// An alert in a window of its own, for alerts that belong to no library window (the quit
// question, the updater's answers, the floating panel's error): the same AlertContent on the same
// card as the alerts inside windows, in a small dialog window without the window manager's frame
// (whose minimise and maximise buttons an alert has no use for), modal to the application and
// moved by dragging the card. Return runs the default button, Escape cancels. `confirmed` or
// `cancelled` is emitted once per showing; the window hides itself after answering.
//
// `transientParent` (a library window) centres it over that window and dims that window's content
// while the alert shows, as an alert inside the window dims it; without one it is centred on the
// screen. The card has the rounded corners of the alerts inside windows: the window is
// transparent around it, and where no compositor draws transparency the shell clips the window
// to the card (`cornerRadius`) and sets `clipsToCard`.
Window {
    id: alert

    property string alertTitle
    property string message
    property string confirmTitle
    property bool destructive: true
    property string cancelTitle: qsTr("Cancel")
    property bool confirmEnabled: true

    signal confirmed()
    signal cancelled()

    readonly property alias content: content
    readonly property alias confirmButton: content.confirmButton
    readonly property alias cancelButton: content.cancelButton

    title: "Kestu"
    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    // Transparent round the card's corners; where the shell clips the window to the card (no
    // compositor), the card's colour, so that the card's edge is drawn on it rather than on black.
    property bool clipsToCard: false
    color: clipsToCard ? Theme.menuBackground : "transparent"
    readonly property real cornerRadius: 12
    // No size limits for the window manager: the height settles once the message has been laid
    // out, after the window may already be shown, and a limit sent before it would hold the
    // window at its first height.
    width: 340
    height: content.implicitHeight + 2 * 20

    QtObject {
        id: state_
        property bool answered: false
        // The shade over the transient parent's content while the alert shows.
        property Item dimming: null
    }
    Component {
        id: dimmingComponent
        Rectangle {
            objectName: "alertDimming"
            anchors.fill: parent
            z: 1000000
            color: Qt.rgba(0, 0, 0, Theme.isDark ? 0.4 : 0.2)
        }
    }
    function dimParent(dims) {
        if (state_.dimming) {
            state_.dimming.destroy()
            state_.dimming = null
        }
        const target = alert.transientParent ? alert.transientParent.contentItem : null
        if (dims && target) state_.dimming = dimmingComponent.createObject(target)
    }
    readonly property Item dimming: state_.dimming
    onVisibleChanged: if (!visible) dimParent(false)
    Component.onDestruction: dimParent(false)

    // Shows the alert and gives it the keyboard.
    function open() {
        state_.answered = false
        if (!transientParent) {
            alert.x = content.Screen.virtualX + (content.Screen.width - alert.width) / 2
            alert.y = content.Screen.virtualY + (content.Screen.height - alert.height) / 2
        }
        dimParent(true)
        alert.show()
        alert.raise()
        alert.requestActivate()
        content.forceActiveFocus()
    }
    function confirm() {
        if (state_.answered) return
        state_.answered = true
        alert.hide()
        alert.confirmed()
    }
    function cancel() {
        if (state_.answered) return
        state_.answered = true
        alert.hide()
        alert.cancelled()
    }

    onClosing: (close) => { close.accepted = false; alert.cancel() }
    onActiveChanged: if (active) content.forceActiveFocus()

    // The card, as inside windows: the window's edge, and the handle that moves the window.
    Rectangle {
        objectName: "alertCard"
        anchors.fill: parent
        radius: alert.cornerRadius
        color: Theme.menuBackground
        border.color: Theme.separator
        DragHandler {
            target: null
            onActiveChanged: if (active) alert.startSystemMove()
        }
    }

    AlertContent {
        id: content
        x: 20
        y: 20
        width: alert.width - 40
        focus: true
        title: alert.alertTitle
        message: alert.message
        confirmTitle: alert.confirmTitle
        destructive: alert.destructive
        cancelTitle: alert.cancelTitle
        confirmEnabled: alert.confirmEnabled
        onConfirmRequested: alert.confirm()
        onCancelRequested: alert.cancel()
    }
}
