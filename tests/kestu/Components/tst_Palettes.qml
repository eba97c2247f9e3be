import QtQuick
import QtQuick.Window
import QtTest
import Kestu.Components
import Kestu.TestSupport

// The alert in a window of its own (the quit question, the updater's answers, the panel's error) in
// the palette a desktop delivers through its platform theme (KESTU_TEST_PALETTE: light or dark):
// every text has a contrast of at least 4.5 against the card behind it. Screens go to
// components-<palette>-alert-window-<kind>.png. The same for the window of a long preparation at
// start (components-<palette>-library-preparation-window.png).
Item {
    id: root
    width: 200
    height: 100

    Component {
        id: alertComponent
        AlertWindow {
            alertTitle: "Stop recording and quit?"
            message: "Kestu must finalize the meeting recording before it quits"
            confirmTitle: "Stop and Quit"
        }
    }

    Component {
        id: preparationComponent
        LibraryPreparationWindow {
            done: 640
            total: 2000
        }
    }

    TestCase {
        name: "Palettes"
        when: windowShown

        readonly property string palette: TestSupport.env("KESTU_TEST_PALETTE")

        function test_theAlertWindow_data() {
            return [
                { tag: "destructive", destructive: true },
                { tag: "default", destructive: false },
            ]
        }
        function test_theAlertWindow(data) {
            verify(palette === "light" || palette === "dark", "KESTU_TEST_PALETTE is light or dark")
            compare(Theme.isDark, palette === "dark", "the platform theme's palette arrived")
            const alert = createTemporaryObject(alertComponent, root, { destructive: data.destructive })
            alert.open()
            tryCompare(alert, "visible", true)
            waitForRendering(alert.contentItem)
            wait(150)
            verify(TestSupport.saveScreenshot(alert.contentItem, "components-" + palette + "-alert-window-" + data.tag + ".png").length > 0)
            const result = TestSupport.textContrast(alert.contentItem, Theme.symbolFontFamily)
            compare(result.texts, 4, "title, message and both buttons")
            compare(result.faults, [], "texts below a contrast of 4.5")
            alert.cancel()
        }

        // The window of a long preparation at start: its title and its count, with the bar.
        function test_theLibraryPreparationWindow() {
            compare(Theme.isDark, palette === "dark", "the platform theme's palette arrived")
            const preparation = createTemporaryObject(preparationComponent, root)
            preparation.show()
            tryCompare(preparation, "visible", true)
            waitForRendering(preparation.contentItem)
            wait(150)
            verify(TestSupport.saveScreenshot(preparation.contentItem, "components-" + palette + "-library-preparation-window.png").length > 0)
            const result = TestSupport.textContrast(preparation.contentItem, Theme.symbolFontFamily)
            compare(result.texts, 2, "the title and the count")
            compare(result.faults, [], "texts below a contrast of 4.5")
            preparation.close()
        }
    }
}
