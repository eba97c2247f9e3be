import QtQuick
import QtTest
import Kestu.Components
import Kestu.Settings
import Kestu.SettingsTestSupport
import Kestu.TestSupport

// The settings window in the palette a desktop delivers through its platform theme
// (KESTU_TEST_PALETTE: light or dark): every text of both tabs, and of the language list, has a
// contrast of at least 4.5 against the background drawn behind it. Screens go to
// settings-<palette>-<state>.png.
TestCase {
    id: testCase
    name: "SettingsPalettes"
    when: windowShown

    readonly property string palette: TestSupport.env("KESTU_TEST_PALETTE")
    // The texts below a contrast of 4.5 that the test function met.
    property var faults: []
    function init() { faults = [] }
    function cleanup() { compare(faults, [], "texts below a contrast of 4.5") }

    Component { id: windowComponent; SettingsWindow {} }

    function checkReadable(window, root, state) {
        wait(150)
        waitForRendering(window.contentItem)
        verify(TestSupport.saveScreenshot(window.contentItem, "settings-" + palette + "-" + state + ".png").length > 0)
        const result = TestSupport.textContrast(root, Theme.symbolFontFamily)
        verify(result.texts > 0, state + ": no text measured")
        // Every state is looked at (and its popups closed) before the test function fails.
        for (const fault of result.faults) faults.push(state + ": " + fault)
    }

    function test_bothTabs() {
        verify(palette === "light" || palette === "dark", "KESTU_TEST_PALETTE is light or dark")
        compare(Theme.isDark, palette === "dark", "the platform theme's palette arrived")
        SettingsHarness.reset()
        SettingsHarness.setTranscriptionSnapshot("whisperSmall", "automatic", {
            whisperSmall: { kind: "downloaded" }, parakeetTDTv3: { kind: "downloaded" },
            whisperLargeV3: { kind: "downloading", progress: 0.42 },
            whisperMedium: { kind: "failed", message: "The download was interrupted" } })
        SettingsHarness.setAISnapshot([
            { id: "ollama", name: "Ollama", modelsDescription: "Only models already installed in Ollama are shown",
              setupTitle: "Get Ollama", setupURL: "https://ollama.com/download" },
            { id: "lmstudio", name: "LM Studio" }],
            { ollama: [{ id: "qwen3:8b", name: "qwen3:8b", details: "8.2B · Q4_K_M" }, { id: "llama3.2", name: "llama3.2" }] },
            { lmstudio: "LM Studio is not running" }, { providerID: "ollama", modelID: "qwen3:8b" })
        const window = createTemporaryObject(windowComponent, testCase, {
            viewModel: SettingsHarness.transcription, aiViewModel: SettingsHarness.ai, visible: true })
        tryCompare(SettingsHarness.transcription, "hasLoaded", true)
        tryCompare(SettingsHarness.transcription, "isBusy", false)
        checkReadable(window, window.contentItem, "transcription")

        const picker = findChild(window.contentItem, "languagePicker")
        verify(picker !== null)
        picker.popup.open()
        tryCompare(picker.popup, "opened", true)
        checkReadable(window, picker.popup.contentItem.parent, "language-list")
        picker.popup.close()
        tryCompare(picker.popup, "visible", false)

        findChild(window.contentItem, "settingsTabs").activated(SettingsView.AI)
        tryCompare(SettingsHarness.ai, "hasLoaded", true)
        tryCompare(SettingsHarness.ai, "isBusy", false)
        checkReadable(window, window.contentItem, "summaries")
    }
}
