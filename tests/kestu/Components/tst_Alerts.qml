import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Kestu.Components

// Every alert, in a window or in a window of its own: Return runs the default button (the
// confirming one, else the only one), Escape cancels, each answer comes once, and the keyboard
// goes back where it was.
Item {
    id: root
    width: 500
    height: 400

    TextField { id: behind; objectName: "behind"; width: 200 }

    Component {
        id: inWindow
        LibraryAlert {
            parent: Overlay.overlay
            title: "Delete Meeting?"
            message: "The recording, transcript, and summary will be permanently removed"
            confirmTitle: "Delete"
        }
    }
    Component {
        id: ownWindow
        AlertWindow {
            alertTitle: "Stop recording and quit?"
            message: "Kestu must finalize the meeting recording before it quits"
            confirmTitle: "Stop and Quit"
        }
    }
    SignalSpy { id: confirmedSpy; signalName: "confirmed" }
    SignalSpy { id: cancelledSpy; signalName: "cancelled" }

    TestCase {
        name: "Alerts"
        when: windowShown

        function make(component, properties) {
            const alert = createTemporaryObject(component, root, properties)
            confirmedSpy.clear()
            cancelledSpy.clear()
            confirmedSpy.target = alert
            cancelledSpy.target = alert
            return alert
        }
        function show(alert) {
            alert.open()
            if (alert instanceof Window) tryCompare(alert, "active", true)
            else tryCompare(alert, "opened", true)
            // The window's focus arrives after its activation.
            tryVerify(() => alert.content.activeFocus)
        }
        function isShown(alert) { return alert instanceof Window ? alert.visible : alert.opened }

        function test_keys_data() {
            return [
                { tag: "in a window, Return confirms", component: inWindow, key: Qt.Key_Return, confirmed: 1, cancelled: 0 },
                { tag: "in a window, Enter confirms", component: inWindow, key: Qt.Key_Enter, confirmed: 1, cancelled: 0 },
                { tag: "in a window, Escape cancels", component: inWindow, key: Qt.Key_Escape, confirmed: 0, cancelled: 1 },
                { tag: "in a window, one button: Return", component: inWindow, only: true, key: Qt.Key_Return, confirmed: 0, cancelled: 1 },
                { tag: "in a window, one button: Escape", component: inWindow, only: true, key: Qt.Key_Escape, confirmed: 0, cancelled: 1 },
                { tag: "own window, Return confirms", component: ownWindow, key: Qt.Key_Return, confirmed: 1, cancelled: 0 },
                { tag: "own window, Escape cancels", component: ownWindow, key: Qt.Key_Escape, confirmed: 0, cancelled: 1 },
                { tag: "own window, one button: Return", component: ownWindow, only: true, key: Qt.Key_Return, confirmed: 0, cancelled: 1 },
            ]
        }
        function test_keys(data) {
            const alert = make(data.component, data.only ? { confirmTitle: "", cancelTitle: "OK" } : {})
            show(alert)
            compare(alert.confirmButton.visible, !data.only)
            keyClick(data.key)
            tryVerify(() => !isShown(alert))
            compare(confirmedSpy.count, data.confirmed)
            compare(cancelledSpy.count, data.cancelled)
            // A second key after the answer changes nothing.
            keyClick(data.key)
            compare(confirmedSpy.count, data.confirmed)
            compare(cancelledSpy.count, data.cancelled)
        }

        // Tab puts the keyboard on a button, which Return then runs.
        function test_returnRunsTheButtonTabReached_data() {
            return [{ tag: "in a window", component: inWindow }, { tag: "own window", component: ownWindow }]
        }
        function test_returnRunsTheButtonTabReached(data) {
            const alert = make(data.component, {})
            show(alert)
            keyClick(Qt.Key_Tab)
            tryVerify(() => alert.cancelButton.button.activeFocus)
            keyClick(Qt.Key_Return)
            tryVerify(() => !isShown(alert))
            compare(confirmedSpy.count, 0)
            compare(cancelledSpy.count, 1)
        }

        function test_aDisabledConfirmIgnoresReturn() {
            const alert = make(inWindow, { confirmEnabled: false })
            show(alert)
            keyClick(Qt.Key_Return)
            wait(50)
            verify(alert.opened)
            compare(confirmedSpy.count, 0)
            keyClick(Qt.Key_Escape)
            tryCompare(alert, "opened", false)
            compare(cancelledSpy.count, 1)
        }

        // The keys go to the alert, never to the field behind it, and the field has the keyboard again
        // once the alert is answered.
        function test_theKeyboardStaysInTheAlertAndComesBack() {
            behind.text = ""
            behind.forceActiveFocus()
            const alert = make(inWindow, {})
            show(alert)
            verify(!behind.activeFocus)
            keyClick("x")
            compare(behind.text, "")
            keyClick(Qt.Key_Escape)
            tryCompare(alert, "opened", false)
            verify(behind.activeFocus)
            keyClick("y")
            compare(behind.text, "y")
        }

        // One look: the buttons side by side at the foot, equal in width, their labels centred;
        // the confirming one at the trailing edge, red when destructive.
        function test_oneLook_data() {
            return [{ tag: "in a window", component: inWindow }, { tag: "own window", component: ownWindow }]
        }
        function test_oneLook(data) {
            const alert = make(data.component, {})
            show(alert)
            const confirm = alert.confirmButton
            const cancel = alert.cancelButton
            waitForRendering(confirm)
            const confirmAt = confirm.mapToItem(null, 0, 0)
            const cancelAt = cancel.mapToItem(null, 0, 0)
            fuzzyCompare(confirmAt.y, cancelAt.y, 0.5)
            verify(confirmAt.x > cancelAt.x + cancel.width - 1, "confirm at the trailing edge")
            fuzzyCompare(confirm.width, cancel.width, 1)
            const label = findChild(confirm, "titleText")
            const labelCentre = label.mapToItem(confirm, label.width / 2, 0).x
            fuzzyCompare(labelCentre, confirm.width / 2, 1.5)
            verify(Qt.colorEqual(confirm.configuration.backgroundColor, Theme.redFill))
            alert.cancel()
        }

        // The alert in a window of its own has the card of the alerts inside windows (rounded, on
        // a transparent window) and dims the window it belongs to while it shows, and only then.
        function test_theOwnWindowsCardAndDimming() {
            const alert = make(ownWindow, { transientParent: root.Window.window })
            const card = findChild(alert.contentItem, "alertCard")
            verify(card)
            compare(card.radius, alert.cornerRadius)
            verify(card.radius >= 12)
            compare(alert.color.a, 0)
            compare(alert.dimming, null)
            show(alert)
            verify(alert.dimming !== null, "dims its window")
            compare(alert.dimming.parent, root.Window.window.contentItem)
            compare(alert.dimming.width, root.Window.window.width)
            alert.cancel()
            tryCompare(alert, "dimming", null)
        }
    }
}
