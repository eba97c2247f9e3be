import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Kestu.Components

Item {
    id: root
    width: 600
    height: 500

    Component {
        id: modelPicker
        TranscriptionModelPicker { x: 10; y: 10 }
    }
    Component {
        id: languagePicker
        TranscriptionLanguagePicker { x: 10; y: 10 }
    }
    Component {
        id: modelLabel
        TranscriptionModelLabel {}
    }
    SignalSpy { id: selections }

    TestCase {
        name: "Pickers"
        when: windowShown

        function init() { selections.clear() }

        function itemNamed(menu, name) {
            for (let i = 0; i < menu.count; ++i)
                if (menu.itemAt(i).objectName === name) return menu.itemAt(i)
            return null
        }
        function itemNames(menu) {
            const names = []
            for (let i = 0; i < menu.count; ++i) names.push(menu.itemAt(i).objectName)
            return names
        }

        // --- Model label ---

        function test_labelIconByFamily_data() {
            return [
                { tag: "parakeetTDT110M", model: "parakeetTDT110M", asset: "AI/nvidia-color", name: "Parakeet TDT 110M" },
                { tag: "parakeetTDTJapanese", model: "parakeetTDTJapanese", asset: "AI/nvidia-color" },
                { tag: "whisperSmall", model: "whisperSmall", asset: "AI/openai", name: "Whisper Small" },
                { tag: "whisperLargeV3", model: "whisperLargeV3", asset: "AI/openai" },
            ]
        }
        function test_labelIconByFamily(data) {
            const label = createTemporaryObject(modelLabel, root, { model: ModelHelper.descriptor(data.model) })
            const icon = findChild(label, "familyIcon")
            compare(icon.assetName, data.asset)
            compare(icon.width, 16)
            compare(icon.height, 16)
            if (data.name) compare(findChild(label, "modelName").text, data.name)
        }

        // --- Model picker ---

        function test_listsEveryModelByFamily() {
            const picker = createTemporaryObject(modelPicker, root, { selectedModelID: "parakeetTDTv3" })
            compare(itemNames(picker.menu), [
                "header:Parakeet", "model:parakeetTDTv3", "model:parakeetTDT110M", "model:parakeetTDTv2",
                "model:parakeetTDTJapanese", "header:Whisper", "model:whisperSmall",
                "model:whisperLargeV3Turbo", "model:whisperLargeV3"])
            compare(itemNamed(picker.menu, "header:Parakeet").text, "Parakeet")
            compare(itemNamed(picker.menu, "header:Parakeet").enabled, false)
            picker.showsManageModels = true
            compare(itemNames(picker.menu).slice(-2), ["separator", "manageModels"])
            compare(itemNamed(picker.menu, "manageModels").text, "Manage Models…")
        }

        function test_availability_data() {
            return [
                { tag: "downloaded", state: "downloaded", note: "", enabledWhenFiltering: true },
                { tag: "not downloaded", state: "notDownloaded", note: "(Not downloaded)", enabledWhenFiltering: false },
                { tag: "downloading", state: { kind: "downloading", progress: 0.4 }, note: "(Not downloaded)", enabledWhenFiltering: false },
                { tag: "validating", state: "validating", note: "(Not downloaded)", enabledWhenFiltering: false },
                { tag: "failed", state: { kind: "failed", message: "disk full" }, note: "(Unavailable)", enabledWhenFiltering: false },
                { tag: "no state", state: undefined, note: "(Unavailable)", enabledWhenFiltering: false },
            ]
        }
        function test_availability(data) {
            const states = {}
            if (data.state !== undefined) states.whisperSmall = data.state
            const picker = createTemporaryObject(modelPicker, root,
                { selectedModelID: "parakeetTDTv3", models: { states: states } })
            const item = itemNamed(picker.menu, "model:whisperSmall")
            compare(item.note, data.note)
            compare(item.enabled, true, "without filtering every model can be chosen")
            picker.disablesUnavailableModels = true
            compare(item.enabled, data.enabledWhenFiltering)
            picker.isDisabled = true
            compare(item.enabled, false)
            compare(picker.enabled, false)
        }

        function test_statesWithoutSnapshotWrapper() {
            const picker = createTemporaryObject(modelPicker, root,
                { selectedModelID: "parakeetTDTv3", models: { parakeetTDTv3: "downloaded" }, disablesUnavailableModels: true })
            compare(itemNamed(picker.menu, "model:parakeetTDTv3").enabled, true)
            compare(itemNamed(picker.menu, "model:parakeetTDTv2").enabled, false)
        }

        function test_downloadedModelBecomesChoosable() {
            const picker = createTemporaryObject(modelPicker, root,
                { selectedModelID: "parakeetTDTv3", disablesUnavailableModels: true,
                  models: { states: { whisperSmall: { kind: "downloading", progress: 0.5 } } } })
            const item = itemNamed(picker.menu, "model:whisperSmall")
            compare(item.enabled, false)
            picker.models = { states: { whisperSmall: "downloaded" } }
            compare(item.enabled, true)
            compare(item.note, "")
        }

        function test_checkmarkAndLabel() {
            const picker = createTemporaryObject(modelPicker, root, { selectedModelID: "whisperSmall" })
            compare(itemNamed(picker.menu, "model:whisperSmall").checkedMark, true)
            compare(itemNamed(picker.menu, "model:parakeetTDTv3").checkedMark, false)
            compare(findChild(picker, "modelName").text, "Whisper Small")
            picker.selectedModelID = "noSuchModel"
            compare(picker.selectedDescriptor, null)
            for (let i = 0; i < picker.menu.count; ++i) compare(picker.menu.itemAt(i).checkedMark, false)
        }

        function test_choosingReportsEvenTheSelectedModel() {
            const picker = createTemporaryObject(modelPicker, root,
                { selectedModelID: "parakeetTDTv3", models: { states: { parakeetTDTv3: "downloaded", whisperSmall: "downloaded" } } })
            selections.target = picker
            selections.signalName = "select"
            mouseClick(picker)
            tryCompare(picker.menu, "opened", true)
            mouseClick(itemNamed(picker.menu, "model:parakeetTDTv3"))
            compare(selections.count, 1)
            compare(selections.signalArguments[0][0], "parakeetTDTv3")
            compare(picker.selectedModelID, "parakeetTDTv3", "the picker keeps what it is given")
            mouseClick(picker)
            tryCompare(picker.menu, "opened", true)
            mouseClick(itemNamed(picker.menu, "model:whisperSmall"))
            compare(selections.count, 2)
            compare(selections.signalArguments[1][0], "whisperSmall")
            compare(picker.selectedModelID, "parakeetTDTv3")
        }

        function test_manageModelsOpensSettings() {
            let opened = 0
            const picker = createTemporaryObject(modelPicker, root,
                { selectedModelID: "parakeetTDTv3", showsManageModels: true, openSettings: () => { ++opened } })
            mouseClick(picker)
            tryCompare(picker.menu, "opened", true)
            picker.menu.contentItem.positionViewAtEnd()
            mouseClick(itemNamed(picker.menu, "manageModels"))
            compare(opened, 1)
        }

        function test_defaultSettingsActionComesFromTheShell() {
            let opened = 0
            AppActions.openSettings = () => { ++opened }
            try {
                const picker = createTemporaryObject(modelPicker, root, { selectedModelID: "parakeetTDTv3", showsManageModels: true })
                itemNamed(picker.menu, "manageModels").triggered()
                compare(opened, 1)
            } finally {
                AppActions.openSettings = null
            }
        }

        // --- Language picker ---

        function languageIDs(picker) {
            return itemNames(picker.menu).map(name => name.replace("language:", ""))
        }

        function test_singleLanguageModels_data() {
            return [
                { tag: "parakeetTDTv3", model: "parakeetTDTv3", language: "automatic", name: "Automatic" },
                { tag: "parakeetTDT110M", model: "parakeetTDT110M", language: "en", name: "English" },
                { tag: "parakeetTDTv2", model: "parakeetTDTv2", language: "en", name: "English" },
                { tag: "parakeetTDTJapanese", model: "parakeetTDTJapanese", language: "ja", name: "Japanese" },
            ]
        }
        function test_singleLanguageModels(data) {
            const picker = createTemporaryObject(languagePicker, root,
                { modelID: data.model, selectedLanguageID: data.language, localeName: "en_US" })
            compare(languageIDs(picker), [data.language])
            compare(picker.menu.itemAt(0).text, data.name)
            compare(picker.enabled, false, "one language: nothing to choose")
            compare(findChild(picker, "languageName").text, data.name)
            compare(picker.button.contentItem.opacity, 0.5, "drawn as a disabled control")
        }

        function test_whisperOrderInTwoLocales_data() {
            return [
                { tag: "en_US", locale: "en_US", before: "English", after: "German", beforeID: "en", afterID: "de",
                  accented: ["Danish", "Dutch"] },
                { tag: "de_DE", locale: "de_DE", before: "Deutsch", after: "Englisch", beforeID: "de", afterID: "en",
                  accented: ["Dänisch", "Deutsch"] },
            ]
        }
        function test_whisperOrderInTwoLocales(data) {
            const picker = createTemporaryObject(languagePicker, root,
                { modelID: "whisperSmall", selectedLanguageID: "automatic", localeName: data.locale })
            const ids = languageIDs(picker)
            compare(ids.length, 101)
            compare(ids[0], "automatic")
            verify(picker.enabled)
            verify(ids.indexOf(data.beforeID) < ids.indexOf(data.afterID))
            compare(itemNamed(picker.menu, "language:" + data.beforeID).text, data.before)
            compare(itemNamed(picker.menu, "language:" + data.afterID).text, data.after)
            compare(picker.menu.itemAt(1).text, "Afrikaans")
            // Accents sort with their base letter: "Dänisch" comes before "Deutsch".
            const names = []
            for (let i = 0; i < picker.menu.count; ++i) names.push(picker.menu.itemAt(i).text)
            verify(names.indexOf(data.accented[0]) >= 0 && names.indexOf(data.accented[0]) < names.indexOf(data.accented[1]))
        }

        function test_unsupportedSelectionShownUnchecked() {
            const picker = createTemporaryObject(languagePicker, root,
                { modelID: "parakeetTDTv3", selectedLanguageID: "de", localeName: "en_US" })
            compare(findChild(picker, "languageName").text, "German")
            compare(picker.menu.itemAt(0).checkedMark, false)
            compare(picker.selectedLanguageID, "de")
        }

        function test_disabledLanguagePicker() {
            const picker = createTemporaryObject(languagePicker, root,
                { modelID: "whisperSmall", selectedLanguageID: "en", localeName: "en_US", isDisabled: true })
            compare(picker.enabled, false)
            compare(picker.menu.itemAt(0).enabled, false)
            compare(picker.Accessible.name, "Transcription language")
        }

        function test_lastLanguageReachableAndReported() {
            const picker = createTemporaryObject(languagePicker, root,
                { modelID: "whisperLargeV3", selectedLanguageID: "automatic", localeName: "en_US" })
            selections.target = picker
            selections.signalName = "select"
            mouseClick(picker)
            tryCompare(picker.menu, "opened", true)
            verify(picker.menu.height <= root.Window.height, "the menu stays inside the window")
            const list = picker.menu.contentItem
            list.positionViewAtEnd()
            const last = picker.menu.itemAt(picker.menu.count - 1)
            tryVerify(() => {
                const point = last.mapToItem(root, last.width / 2, last.height / 2)
                return point.y > 0 && point.y < root.height
            })
            mouseClick(last)
            compare(selections.count, 1)
            compare(selections.signalArguments[0][0], last.objectName.replace("language:", ""))
            // Choosing the selected language is reported too.
            mouseClick(picker)
            tryCompare(picker.menu, "opened", true)
            picker.menu.contentItem.positionViewAtBeginning()
            mouseClick(itemNamed(picker.menu, "language:automatic"))
            compare(selections.count, 2)
            compare(selections.signalArguments[1][0], "automatic")
        }
    }
}
