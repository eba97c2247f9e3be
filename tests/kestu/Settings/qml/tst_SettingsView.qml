import QtQuick
import QtTest
import Kestu.Settings
import Kestu.SettingsTestSupport
import Kestu.TestSupport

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
            SettingsHarness.reset()
        }

        function openView() {
            return createTemporaryObject(viewComponent, root, { viewModel: SettingsHarness.transcription, aiViewModel: SettingsHarness.ai })
        }

        function settle() {
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            tryCompare(SettingsHarness.ai, "isBusy", false)
        }

        function test_eachTabLoadsItsViewModelWhenChosen() {
            const view = openView()
            settle()
            compare(view.selectedCategory, SettingsView.Transcription)
            compare(SettingsHarness.calls("load"), 1)
            compare(SettingsHarness.calls("aiLoad"), 0)

            const tabs = findChild(view, "settingsTabs")
            mouseClick(findChild(tabs, "segment:" + SettingsView.AI))
            settle()
            compare(view.selectedCategory, SettingsView.AI)
            compare(SettingsHarness.calls("aiLoad"), 1)
            verify(findChild(view, "summarySettingsView").visible)
            verify(!findChild(view, "transcriptionSettingsView").visible)

            tabs.activated(SettingsView.Transcription)
            settle()
            compare(SettingsHarness.calls("load"), 2)
            tabs.activated(SettingsView.AI)
            settle()
            compare(SettingsHarness.calls("aiLoad"), 2)
        }

        function test_choosingABusyTabStartsNoSecondLoad() {
            SettingsHarness.hold("aiLoad")
            const view = openView()
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            const tabs = findChild(view, "settingsTabs")
            tabs.activated(SettingsView.AI)
            verify(SettingsHarness.reached("aiLoad", 1))
            tabs.activated(SettingsView.Transcription)
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            tabs.activated(SettingsView.AI)
            compare(SettingsHarness.calls("aiLoad"), 1)
            SettingsHarness.release("aiLoad")
            settle()
            compare(SettingsHarness.calls("aiLoad"), 1)
        }

        function test_aNewViewStartsOnTranscriptionWithWhatTheViewModelsHold() {
            SettingsHarness.setTranscriptionSnapshot("whisperSmall", "automatic", {})
            const first = openView()
            settle()
            findChild(first, "settingsTabs").activated(SettingsView.AI)
            settle()
            first.destroy()
            wait(0)

            SettingsHarness.hold("load")
            const second = openView()
            compare(second.selectedCategory, SettingsView.Transcription)
            verify(SettingsHarness.reached("load", 2))
            // The earlier data shows at once, while the new load runs.
            verify(findChild(second, "defaultsSection").visible)
            compare(findChild(second, "defaultModelName").text, "Whisper Small")
            SettingsHarness.release("load")
            settle()
        }

        // Ctrl+W and Escape close the window; an open language list takes the first Escape.
        function test_ctrlWAndEscapeCloseTheWindow() {
            SettingsHarness.setTranscriptionSnapshot("whisperSmall", "de", {})
            const window = createTemporaryObject(windowComponent, root, { viewModel: SettingsHarness.transcription, aiViewModel: SettingsHarness.ai })
            const showActive = () => {
                window.show()
                window.requestActivate()
                tryCompare(window, "active", true)
                settle()
            }
            showActive()
            keyClick(Qt.Key_W, Qt.ControlModifier)
            tryCompare(window, "visible", false)

            showActive()
            keyClick(Qt.Key_Escape)
            tryCompare(window, "visible", false)

            showActive()
            const picker = findChild(window.contentItem, "languagePicker")
            tryVerify(() => picker && picker.visible)
            mouseClick(picker)
            tryCompare(picker.popup, "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(picker.popup, "visible", false)
            verify(window.visible, "the first Escape closes the list only")
            keyClick(Qt.Key_Escape)
            tryCompare(window, "visible", false)
        }

        // Tab and Shift+Tab walk round each tab twice: every stop inside the scrolling content is
        // in sight once it holds the keyboard, the Download buttons of the lowest rows included,
        // and so are the first stops when the chain comes round to them again.
        function test_everyTabStopIsScrolledIntoSight_data() {
            return [
                { tag: "transcription", category: SettingsView.Transcription, scroll: "transcriptionSettingsView" },
                { tag: "summaries", category: SettingsView.AI, scroll: "summarySettingsView" },
            ]
        }
        function test_everyTabStopIsScrolledIntoSight(data) {
            // Every speech model but the default offers its Download; every summary model but the
            // default its "Use as Default", more of them than the window shows.
            SettingsHarness.setTranscriptionSnapshot("parakeetTDTv3", "automatic", { parakeetTDTv3: { kind: "downloaded" } })
            const summaryModels = []
            for (let i = 1; i <= 14; ++i) summaryModels.push({ id: "model" + i + ":7b", name: "model" + i + ":7b" })
            SettingsHarness.setAISnapshot([{ id: "ollama", name: "Ollama" }], { ollama: summaryModels }, {},
                                          { providerID: "ollama", modelID: "model1:7b" })
            const view = openView()
            view.selectedCategory = data.category
            settle()
            const scroll = findChild(view, data.scroll)
            const tabs = findChild(view, "settingsTabs")
            const lowest = findChild(findChild(view, "modelRow_whisperLargeV3"), "downloadButton")
            tabs.forceActiveFocus(Qt.TabFocusReason)
            const reached = []
            for (const backwards of [false, true]) {
                const walk = TestSupport.walkTabChain(scroll, scroll, backwards,
                                                      item => item === lowest ? "lowest" : item.Accessible.name || item.objectName)
                compare(walk.rounds, 2, "round the chain twice")
                for (const stop of walk.stops) {
                    reached.push(stop.name)
                    verify(stop.inSight, stop.name + " at press " + stop.step + (backwards ? " backwards" : "") + " is in sight")
                }
            }
            verify(reached.length > 2, "the content holds Tab stops")
            if (data.category === SettingsView.Transcription)
                verify(reached.indexOf("lowest") >= 0, "Whisper Large v3's Download is a stop")
        }

        // The tabs carry their symbols.
        function test_theTabsShowTheirSymbols() {
            const view = openView()
            settle()
            const tabs = findChild(view, "settingsTabs")
            const symbols = [SettingsView.Transcription, SettingsView.AI]
                .map(value => findChild(findChild(tabs, "segment:" + value), "segmentSymbol"))
            compare(symbols.map(s => s.name), ["waveform", "text.alignleft"])
            verify(symbols.every(s => s.visible && s.text.length > 0))
        }

        function test_theWindowOpensAt700By600AndStaysAtLeast640By480() {
            const window = createTemporaryObject(windowComponent, root, { viewModel: SettingsHarness.transcription, aiViewModel: SettingsHarness.ai })
            compare(window.width, 700)
            compare(window.height, 600)
            compare(window.minimumWidth, 640)
            compare(window.minimumHeight, 480)
            // Each showing builds a new view, which starts on "Transcription" and loads it.
            window.show()
            tryVerify(() => SettingsHarness.calls("load") === 1)
            settle()
            window.hide()
            tryVerify(() => findChild(window, "settingsContent").item === null)
            window.show()
            tryVerify(() => SettingsHarness.calls("load") === 2)
            compare(findChild(window, "settingsContent").item.selectedCategory, SettingsView.Transcription)
            settle()
            window.hide()
        }
    }
}
