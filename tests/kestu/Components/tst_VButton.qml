import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Kestu.Components
import Kestu.TestSupport
import Kestu.Test.Operations

// Presses of synchronous and asynchronous actions, in enabled and disabled surroundings, and
// titles shown verbatim.
Item {
    id: root
    width: 400
    height: 200

    Component {
        id: scene
        Item {
            property alias button: button
            property alias surroundings: surroundings
            width: 300
            height: 100
            Item {
                id: surroundings
                anchors.fill: parent
                VButton {
                    id: button
                    x: 10
                    y: 10
                    title: "Start"
                }
            }
        }
    }

    Component {
        id: largeSurroundings
        Control {
            property alias button: button
            property alias menu: menu
            font.pixelSize: 20
            contentItem: Row {
                VButton { id: button; title: "Stop"; symbol: "square.fill" }
                VMenu { id: menu; label: Component { Text { text: "Menu" } } }
            }
        }
    }

    Component {
        id: fakeOperation
        FakeOperation {}
    }

    TestCase {
        name: "VButton"
        when: windowShown

        function makeScene() {
            const item = createTemporaryObject(scene, root)
            verify(item)
            return item
        }

        function indicator(button) { return findChild(button, "progressIndicator") }

        function test_presses_data() {
            // async: what the action returns; "none" is a synchronous action.
            return [
                { tag: "sync, enabled", kind: "none", enabled: true },
                { tag: "sync, disabled surroundings", kind: "none", enabled: false },
                { tag: "operation, enabled", kind: "operation", enabled: true },
                { tag: "operation, disabled surroundings", kind: "operation", enabled: false },
                { tag: "promise, enabled", kind: "promise", enabled: true },
                { tag: "promise, disabled surroundings", kind: "promise", enabled: false },
            ]
        }

        function test_presses(data) {
            const item = makeScene()
            const button = item.button
            item.surroundings.enabled = data.enabled
            let calls = 0
            let operation = null
            let resolvePromise = null
            button.action = () => {
                ++calls
                if (data.kind === "operation") {
                    operation = createTemporaryObject(fakeOperation, root)
                    return operation
                }
                if (data.kind === "promise")
                    return new Promise((resolve) => { resolvePromise = resolve })
            }

            mouseClick(button)
            if (!data.enabled) {
                compare(calls, 0, "a disabled button does not react")
                compare(button.isLoading, false)
                compare(button.button.labelOpacity, 0.5)
                compare(button.button.tintOpacity, 0.3)
                return
            }
            compare(calls, 1)
            compare(button.button.labelOpacity, data.kind === "none" ? 1 : 0.5)

            if (data.kind === "none") {
                compare(button.isLoading, false)
                compare(indicator(button).visible, false)
                mouseClick(button)
                compare(calls, 2, "a synchronous button is never disabled by itself")
                compare(button.button.enabled, true)
                return
            }

            compare(button.isLoading, true)
            compare(button.button.enabled, false)
            tryCompare(indicator(button), "visible", true)
            mouseClick(button)
            button.press()
            compare(calls, 1, "a second press while the action runs starts nothing")

            if (data.kind === "operation") operation.finish()
            else resolvePromise()
            tryCompare(button, "isLoading", false)
            compare(button.button.enabled, true)
            tryCompare(indicator(button), "visible", false)
            compare(button.button.labelOpacity, 1)
            mouseClick(button)
            compare(calls, 2)
        }

        function test_realPendingOperation() {
            const button = makeScene().button
            let operation = null
            button.action = () => { operation = PendingOperations.make(); return operation }
            mouseClick(button)
            compare(button.isLoading, true)
            mouseClick(button)
            PendingOperations.succeed(operation)
            tryCompare(button, "isLoading", false)
        }

        function test_operationNobodyElseKeepsStillEndsLoading() {
            const button = makeScene().button
            button.action = () => PendingOperations.makeSucceedingAfter(300)
            mouseClick(button)
            compare(button.isLoading, true)
            // The button holds the operation: the collector must not take it before it ends.
            gc()
            tryCompare(button, "isLoading", false, 3000)
        }

        function test_rejectedPromiseEndsLoading() {
            const button = makeScene().button
            let reject = null
            button.action = () => new Promise((resolve, rejectPromise) => { reject = rejectPromise })
            mouseClick(button)
            compare(button.isLoading, true)
            reject("failed")
            tryCompare(button, "isLoading", false)
        }

        function test_finishedOperationDoesNotLoad() {
            const button = makeScene().button
            const operation = createTemporaryObject(fakeOperation, root)
            operation.finish()
            button.action = () => operation
            mouseClick(button)
            compare(button.isLoading, false)
        }

        function test_titleEqualToAKeyStaysVerbatim() {
            const item = makeScene()
            item.button.title = "Copy"
            TestSupport.installTranslations({ "Copy": "Kopieren" })
            try {
                compare(qsTr("Copy"), "Kopieren", "the translator is active")
                compare(findChild(item.button, "titleText").text, "Copy")
            } finally {
                TestSupport.removeTranslations()
            }
        }

        function test_labelTakesTheFontOfItsSurroundings() {
            const item = createTemporaryObject(largeSurroundings, root)
            compare(item.button.font.pixelSize, 20)
            compare(findChild(item.button, "titleText").font.pixelSize, 20)
            compare(item.menu.font.pixelSize, 20)
            compare(makeScene().button.font.pixelSize, 13, "the application's body size elsewhere")
        }

        function test_styleColours() {
            const button = makeScene().button
            button.configuration.tintColor = "white"
            button.configuration.backgroundColor = "red"
            compare(findChild(button, "titleText").color, Qt.color("white"))
            compare(button.button.background.tint, Qt.color("red"))
            compare(button.button.leftPadding, 14)
            compare(button.button.topPadding, 5)
        }
    }
}
