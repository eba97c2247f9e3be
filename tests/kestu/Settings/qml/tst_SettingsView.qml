import QtQuick
import QtTest
import Kestu.Settings

// TestCase itself is never visible: the views are made inside this root item.
Item {
    id: root
    width: 700
    height: 600

    TestCase {
        id: testCase
        name: "SettingsView"
        when: windowShown

        Component {
            id: viewComponent
            SettingsView {
                width: 700
                height: 600
            }
        }

        Component {
            id: windowComponent
            SettingsWindow {}
        }

        function init() {
            harness.reset()
        }

        function openView() {
            return createTemporaryObject(viewComponent, root, { viewModel: harness.transcription, aiViewModel: harness.ai })
        }

        function settle() {
            tryCompare(harness.transcription, "isBusy", false)
            tryCompare(harness.ai, "isBusy", false)
        }

        function test_eachTabLoadsItsViewModelWhenChosen() {
            const view = openView()
            settle()
            compare(view.selectedCategory, SettingsView.Transcription)
            compare(harness.calls("load"), 1)
            compare(harness.calls("aiLoad"), 0)

            const tabs = findChild(view, "settingsTabs")
            tabs.currentIndex = 1
            settle()
            compare(harness.calls("aiLoad"), 1)
            verify(findChild(view, "summarySettingsView").visible)
            verify(!findChild(view, "transcriptionSettingsView").visible)

            tabs.currentIndex = 0
            settle()
            compare(harness.calls("load"), 2)
            tabs.currentIndex = 1
            settle()
            compare(harness.calls("aiLoad"), 2)
        }

        function test_choosingABusyTabStartsNoSecondLoad() {
            harness.hold("aiLoad")
            const view = openView()
            tryCompare(harness.transcription, "isBusy", false)
            const tabs = findChild(view, "settingsTabs")
            tabs.currentIndex = 1
            verify(harness.reached("aiLoad", 1))
            tabs.currentIndex = 0
            tryCompare(harness.transcription, "isBusy", false)
            tabs.currentIndex = 1
            compare(harness.calls("aiLoad"), 1)
            harness.release("aiLoad")
            settle()
            compare(harness.calls("aiLoad"), 1)
        }

        function test_aNewViewStartsOnTranscriptionWithWhatTheViewModelsHold() {
            harness.setTranscriptionSnapshot("whisperSmall", "automatic", {})
            const first = openView()
            settle()
            findChild(first, "settingsTabs").currentIndex = 1
            settle()
            first.destroy()
            wait(0)

            harness.hold("load")
            const second = openView()
            compare(second.selectedCategory, SettingsView.Transcription)
            verify(harness.reached("load", 2))
            // The earlier data shows at once, while the new load runs.
            verify(findChild(second, "defaultsSection").visible)
            compare(findChild(second, "defaultModelName").text, "Whisper Small")
            harness.release("load")
            settle()
        }

        function test_theWindowOpensAt700By600AndStaysAtLeast640By480() {
            const window = createTemporaryObject(windowComponent, root, { viewModel: harness.transcription, aiViewModel: harness.ai })
            compare(window.width, 700)
            compare(window.height, 600)
            compare(window.minimumWidth, 640)
            compare(window.minimumHeight, 480)
            // Each showing builds a new view, which starts on "Transcription" and loads it.
            window.show()
            tryVerify(() => harness.calls("load") === 1)
            settle()
            window.hide()
            tryVerify(() => findChild(window, "settingsContent").item === null)
            window.show()
            tryVerify(() => harness.calls("load") === 2)
            compare(findChild(window, "settingsContent").item.selectedCategory, SettingsView.Transcription)
            settle()
            window.hide()
        }
    }
}
