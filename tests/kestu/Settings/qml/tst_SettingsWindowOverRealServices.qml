import QtQuick
import QtTest
import Kestu.Settings
import Kestu.SettingsTestSupport

// The settings view over the real speech-model manager (Whisper engine, fake model hub) and the
// real provider registry (Ollama provider, fake Ollama server).
Item {
    id: root
    width: 700
    height: 900

    TestCase {
        id: testCase
        name: "SettingsOverRealServices"
        when: windowShown

        Component {
            id: viewComponent
            SettingsView {
                width: 700
                height: 900
            }
        }

        function init() {
            RealServices.reset()
        }

        function openView() {
            const view = createTemporaryObject(viewComponent, root,
                                               { viewModel: RealServices.transcription, aiViewModel: RealServices.ai })
            tryCompare(RealServices.transcription, "hasLoaded", true, 60000)
            tryCompare(RealServices.transcription, "isBusy", false, 60000)
            return view
        }

        function row(view, name) {
            const found = findChild(view, name)
            verify(found, name)
            return found
        }

        function test_downloadThenUseAsDefaultStoresTheFallbackLanguage() {
            // A language no Whisper model accepts: shown as its fallback, stored again on a choice.
            RealServices.storeText("selectedTranscriptionLanguage", "zz")
            const view = openView()
            compare(RealServices.transcription.selectedLanguageID, "automatic")
            const small = row(view, "modelRow_whisperSmall")
            compare(small.statusControl, "download")

            // Every accepted report, as the row shows it.
            const fractions = []
            const record = () => {
                if (small.modelState.kind === "downloading") fractions.push(small.modelState.progress)
            }
            RealServices.transcription.statesChanged.connect(record)
            findChild(small, "downloadButton").clicked()
            tryCompare(small, "statusControl", "useAsDefault", 60000)
            RealServices.transcription.statesChanged.disconnect(record)
            verify(fractions.length >= 2, JSON.stringify(fractions))
            compare(fractions[0], 0)
            compare(fractions[fractions.length - 1], 1)
            verify(/^100\s?%$/.test(SettingsFormatting.percent(fractions[fractions.length - 1])))

            findChild(small, "useAsDefaultButton").clicked()
            tryCompare(RealServices.transcription, "selectedModelID", "whisperSmall", 60000)
            tryCompare(RealServices.transcription, "isBusy", false)
            compare(small.statusControl, "none")
            verify(findChild(small, "defaultMark"))
            compare(findChild(view, "defaultModelName").text, "Whisper Small")
            compare(RealServices.storedText("selectedTranscriptionModel"), "whisperSmall")
            compare(RealServices.storedText("selectedTranscriptionLanguage"), "automatic")

            // The picker now offers the Whisper languages; choosing one stores it.
            const picker = findChild(view, "languagePicker")
            verify(picker.visible)
            picker.activated(picker.indexOfValue("de"))
            tryCompare(picker, "currentText", "German", 60000)
            compare(RealServices.storedText("selectedTranscriptionLanguage"), "de")
        }

        function test_summariesOverTheOllamaProvider() {
            RealServices.startOllama(["qwen3:8b", "gemma3:4b"])
            const view = openView()
            findChild(view, "settingsTabs").activated(SettingsView.AI)
            tryCompare(RealServices.ai, "hasLoaded", true, 60000)
            tryCompare(RealServices.ai, "isBusy", false, 60000)
            const section = row(view, "providerSection_ollama")
            verify(findChild(section, "availableLabel").visible)
            verify(findChild(section, "setupLink").visible)

            const qwen = row(section, "summaryModelRow_ollama_qwen3:8b")
            findChild(qwen, "useAsDefaultButton").clicked()
            tryCompare(qwen, "trailingControl", "default", 60000)
            verify(RealServices.isStored("selectedAIModel"))

            // The server goes away: the provider cannot list its models, the default stays saved.
            RealServices.stopOllama()
            findChild(view, "refreshButton").clicked()
            tryCompare(RealServices.ai, "isBusy", false, 60000)
            verify(findChild(section, "unavailableView").visible)
            compare(findChild(section, "failureText").text, "Ollama is unavailable and could not be started automatically")
            verify(findChild(section, "defaultStillSaved").visible)
            verify(!findChild(section, "availableLabel").visible)
            verify(RealServices.isStored("selectedAIModel"))

            // Back without that model: the load drops the stored default.
            RealServices.startOllama(["gemma3:4b"])
            findChild(view, "refreshButton").clicked()
            tryCompare(RealServices.ai, "isBusy", false, 60000)
            verify(!findChild(section, "unavailableView").visible)
            verify(findChild(view, "summaryModelRow_ollama_gemma3:4b"))
            verify(findChild(view, "summaryModelRow_ollama_qwen3:8b") === null)
            compare(RealServices.ai.selectedModel, undefined)
            verify(!RealServices.isStored("selectedAIModel"))
        }
    }
}
