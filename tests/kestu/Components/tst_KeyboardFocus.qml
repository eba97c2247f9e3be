import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Kestu.Components
import Kestu.TestSupport

// Every control that takes the focus from the keyboard shows that it holds it: moving the focus
// onto it with Tab changes its picture (the focus ring round it), and moving it away again
// restores the picture. Nothing but the focus changes between the pictures.
Item {
    id: root
    width: 420
    height: 160

    Component {
        id: scene
        Rectangle {
            id: sceneRoot
            property Item control: loader.item
            property alias before: before
            width: 400
            height: 140
            color: Theme.window
            // The first stop of the Tab chain: holds the focus without showing anything.
            Item {
                id: before
                width: 1
                height: 1
                activeFocusOnTab: true
                focus: true
            }
            Loader {
                id: loader
                x: 40
                y: 40
            }
            function load(component) { loader.sourceComponent = component }
        }
    }

    Component { id: vButton; VButton { title: "Retranscribe" } }
    Component { id: vButtonStyle; VButtonStyle { text: "People"; symbol: "person.2" } }
    Component { id: vMenu; VMenu { label: Component { Text { text: "Model" } } } }
    Component { id: modelPicker; TranscriptionModelPicker { selectedModelID: "parakeetTDTv3" } }
    Component { id: languagePicker; TranscriptionLanguagePicker { selectedLanguageID: "automatic"; modelID: "whisperSmall" } }
    Component {
        id: segmentedPicker
        SegmentedPicker {
            options: [{ value: "summary", text: "Summary" }, { value: "transcript", text: "Transcription" }]
            currentValue: "summary"
        }
    }

    TestCase {
        name: "KeyboardFocus"
        when: windowShown

        // How many pixels differ between two pictures of the item, within `box`.
        function differingPixels(a, b, box) {
            let count = 0
            for (let y = Math.max(0, Math.floor(box.y)); y < Math.min(a.height, box.y + box.height); ++y)
                for (let x = Math.max(0, Math.floor(box.x)); x < Math.min(a.width, box.x + box.width); ++x)
                    if (!Qt.colorEqual(a.pixel(x, y), b.pixel(x, y))) ++count
            return count
        }

        function test_theFocusShows_data() {
            const controls = [
                { tag: "button", component: vButton },
                { tag: "button style", component: vButtonStyle },
                { tag: "menu anchor", component: vMenu },
                { tag: "model picker", component: modelPicker },
                { tag: "language picker", component: languagePicker },
                { tag: "tabs picker", component: segmentedPicker },
            ]
            const rows = []
            for (const dark of [false, true])
                for (const control of controls)
                    rows.push({ tag: control.tag + (dark ? ", dark" : ", light"), component: control.component, dark: dark })
            return rows
        }
        function cleanup() {
            TestSupport.useDarkPalette(false)
            tryCompare(Theme, "isDark", false)
        }
        function test_theFocusShows(data) {
            TestSupport.useDarkPalette(data.dark)
            tryCompare(Theme, "isDark", data.dark)
            const item = createTemporaryObject(scene, root)
            item.load(data.component)
            const control = item.control
            verify(control, data.tag)
            item.before.forceActiveFocus()
            waitForRendering(item)
            wait(300)  // any hover or colour animation has ended
            const unfocused = grabImage(item)

            keyClick(Qt.Key_Tab)
            tryVerify(() => FocusReturn.isInside(item.Window.activeFocusItem, control), 2000, "Tab reaches the " + data.tag)
            waitForRendering(item)
            wait(300)
            const focused = grabImage(item)
            // Around the control, a few pixels beyond its edges.
            const box = control.mapToItem(item, -6, -6, control.width + 12, control.height + 12)
            const changed = differingPixels(unfocused, focused, box)
            // A ring round the whole control, not a pixel or two.
            verify(changed >= control.width + control.height, data.tag + ": " + changed + " pixels changed")

            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            tryVerify(() => item.before.activeFocus, 2000)
            waitForRendering(item)
            wait(300)
            compare(differingPixels(unfocused, grabImage(item), box), 0, data.tag + ": the ring goes with the focus")
        }
    }
}
