import QtQuick
import QtTest
import Kestu.Settings
import Kestu.SettingsTestSupport

// TestCase itself is never visible: the views are made inside this root item.
Item {
    id: root
    width: 700
    height: 900

    TestCase {
        id: testCase
        name: "TranscriptionSettingsView"
        when: windowShown

        Component {
            id: viewComponent
            TranscriptionSettingsView {
                width: 700
                height: 900
            }
        }

        function init() {
            // A view that binds a property to itself warns and may show a stale state.
            failOnWarning(/Binding loop/)
            SettingsHarness.reset()
        }

        // The view over the harness's view model after one completed load of the given snapshot.
        function loadedView(model, language, states) {
            SettingsHarness.setTranscriptionSnapshot(model, language, states)
            const view = createTemporaryObject(viewComponent, root, { viewModel: SettingsHarness.transcription })
            SettingsHarness.transcription.load()
            tryCompare(SettingsHarness.transcription, "hasLoaded", true)
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            return view
        }

        function row(view, model) {
            const found = findChild(view, "modelRow_" + model)
            verify(found, "row of " + model)
            return found
        }

        function visibleChild(item, name) {
            const child = findChild(item, name)
            return child !== null && child.visible
        }

        // The status control of a row: the first line of the table that holds wins.
        function test_statusControlTable_data() {
            return [
                { tag: "not downloaded", states: { whisperSmall: { kind: "notDownloaded" } }, expected: "download", button: "Download" },
                { tag: "absent from the snapshot", states: {}, expected: "download", button: "Download" },
                { tag: "failed without a recorded failure", states: { whisperSmall: { kind: "failed", message: "Files are damaged" } },
                  expected: "retryDownload", button: "Retry Download", error: "Files are damaged" },
                { tag: "downloading", states: { whisperSmall: { kind: "downloading", progress: 0.42 } }, expected: "progress" },
                { tag: "validating", states: { whisperSmall: { kind: "validating" } }, expected: "checking" },
                { tag: "downloaded, another default", states: { whisperSmall: { kind: "downloaded" } }, expected: "useAsDefault",
                  button: "Use as Default" },
                { tag: "downloaded default", model: "whisperSmall", states: { whisperSmall: { kind: "downloaded" } }, expected: "none",
                  isDefault: true },
                { tag: "default not downloaded", model: "whisperSmall", states: { whisperSmall: { kind: "notDownloaded" } },
                  expected: "download", isDefault: true, button: "Download" },
            ]
        }

        function test_statusControlTable(data) {
            const view = loadedView(data.model ?? "parakeetTDTv3", "automatic", data.states)
            const r = row(view, "whisperSmall")
            compare(r.statusControl, data.expected)
            compare(visibleChild(r, "defaultMark"), data.isDefault === true)
            compare(visibleChild(r, "checkingView"), data.expected === "checking")
            compare(visibleChild(r, "progressView"), data.expected === "progress")
            compare(visibleChild(r, "useAsDefaultButton"), data.expected === "useAsDefault")
            compare(visibleChild(r, "retrySelectionButton"), data.expected === "retrySelection")
            compare(visibleChild(r, "downloadButton"), data.expected === "download" || data.expected === "retryDownload")
            if (data.button) compare(findChild(r, data.button === "Use as Default" ? "useAsDefaultButton" : "downloadButton").text, data.button)
            compare(visibleChild(r, "errorText"), data.error !== undefined)
            if (data.error) compare(findChild(r, "errorText").text, data.error)
            if (data.expected === "progress") verify(/^42\s?%$/.test(findChild(r, "progressPercent").text), findChild(r, "progressPercent").text)
        }

        // A row whose status control comes and goes: the default model, downloaded, has none; once
        // another model is the default it offers "Use as Default", and none again when chosen back.
        function test_theDefaultsControlComesAndGoes() {
            const states = { whisperSmall: { kind: "downloaded" }, whisperLargeV3: { kind: "downloaded" } }
            const view = loadedView("whisperSmall", "automatic", states)
            compare(row(view, "whisperSmall").statusControl, "none")
            for (const [chosen, other] of [["whisperLargeV3", "whisperSmall"], ["whisperSmall", "whisperLargeV3"]]) {
                SettingsHarness.setTranscriptionSnapshot(chosen, "automatic", states)
                findChild(row(view, chosen), "useAsDefaultButton").clicked()
                tryCompare(SettingsHarness.transcription, "isBusy", false)
                SettingsHarness.transcription.load()
                tryCompare(row(view, chosen), "statusControl", "none")
                tryCompare(row(view, other), "statusControl", "useAsDefault")
                tryVerify(() => visibleChild(row(view, other), "useAsDefaultButton"))
            }
        }

        function test_aSelectionUnderWayShowsTheCheckingViewFirst() {
            const view = loadedView("parakeetTDTv3", "automatic", { whisperSmall: { kind: "downloaded" } })
            SettingsHarness.hold("selectModel")
            findChild(row(view, "whisperSmall"), "useAsDefaultButton").clicked()
            verify(SettingsHarness.reached("selectModel", 1))
            tryCompare(row(view, "whisperSmall"), "statusControl", "checking")
            // Every button of every row is disabled meanwhile.
            verify(!findChild(row(view, "whisperLargeV3"), "downloadButton").enabled)
            verify(!findChild(row(view, "parakeetTDTv3"), "downloadButton").enabled)
            SettingsHarness.release("selectModel")
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            verify(findChild(row(view, "whisperLargeV3"), "downloadButton").enabled)
        }

        // A recorded selection failure wins over the state, and its text over a download failure.
        function test_aSelectionFailureWinsOverEverythingButTheCheck() {
            const view = loadedView("parakeetTDTv3", "automatic", { whisperSmall: { kind: "notDownloaded" } })
            SettingsHarness.failWith("download", "The download stopped")
            findChild(row(view, "whisperSmall"), "downloadButton").clicked()
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            compare(row(view, "whisperSmall").statusControl, "retryDownload")
            compare(findChild(row(view, "whisperSmall"), "errorText").text, "The download stopped")

            SettingsHarness.setTranscriptionSnapshot("parakeetTDTv3", "automatic", { whisperSmall: { kind: "downloaded" } })
            SettingsHarness.transcription.load()
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            SettingsHarness.failWith("selectModel", "The downloaded model could not be validated. Try downloading it again")
            findChild(row(view, "whisperSmall"), "useAsDefaultButton").clicked()
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            SettingsHarness.setTranscriptionSnapshot("parakeetTDTv3", "automatic", { whisperSmall: { kind: "downloading", progress: 0.3 } })
            SettingsHarness.transcription.load()
            tryCompare(SettingsHarness.transcription, "isBusy", false)

            const r = row(view, "whisperSmall")
            compare(r.statusControl, "retrySelection")
            compare(findChild(r, "errorText").text, "The downloaded model could not be validated. Try downloading it again")
            compare(findChild(r, "retrySelectionButton").Accessible.name, "Retry selecting Whisper Small")
        }

        function test_downloadProgressIsShownAsAPercentage() {
            const view = loadedView("parakeetTDTv3", "automatic", {})
            SettingsHarness.hold("download")
            findChild(row(view, "whisperLargeV3"), "downloadButton").clicked()
            verify(SettingsHarness.reached("download", 1))
            const r = row(view, "whisperLargeV3")
            tryCompare(r, "statusControl", "progress")
            verify(/^0\s?%$/.test(findChild(r, "progressPercent").text))
            SettingsHarness.reportProgress(0.5)
            tryVerify(() => /^50\s?%$/.test(findChild(r, "progressPercent").text))
            SettingsHarness.setTranscriptionSnapshot("parakeetTDTv3", "automatic", { whisperLargeV3: { kind: "downloaded" } })
            SettingsHarness.release("download")
            tryCompare(r, "statusControl", "useAsDefault")
        }

        // One accepted language: its name without a picker; several: a picker, "Automatic" first.
        function test_languageRow_data() {
            return [
                { tag: "parakeetTDTv3", model: "parakeetTDTv3", single: "Automatic" },
                { tag: "parakeetTDT110M", model: "parakeetTDT110M", language: "en", single: "English" },
                { tag: "parakeetTDTv2", model: "parakeetTDTv2", language: "en", single: "English" },
                { tag: "parakeetTDTJapanese", model: "parakeetTDTJapanese", language: "ja", single: "Japanese" },
                { tag: "whisperSmall", model: "whisperSmall", language: "de" },
            ]
        }

        function test_languageRow(data) {
            const view = loadedView(data.model, data.language ?? "automatic", {})
            const single = findChild(view, "singleLanguage")
            const picker = findChild(view, "languagePicker")
            compare(single.visible, data.single !== undefined)
            compare(picker.visible, data.single === undefined)
            if (data.single) {
                compare(single.text, data.single)
            } else {
                compare(picker.count, 101)
                compare(picker.textAt(0), "Automatic")
                compare(picker.currentText, "German")
                // The rest by display name.
                for (let i = 2; i < picker.count; ++i) verify(picker.textAt(i - 1).localeCompare(picker.textAt(i)) <= 0,
                                                              picker.textAt(i - 1) + " before " + picker.textAt(i))
            }
        }

        // The highlighted language (under the pointer) is drawn in the text colour on a light
        // tint, readable against its background.
        function test_theLanguageUnderThePointerIsReadable() {
            const view = loadedView("whisperSmall", "de", {})
            // Qt's standard palette on an X desktop: white highlighted text and a white "light".
            view.palette.highlightedText = "#ffffff"
            view.palette.light = "#ffffff"
            const picker = findChild(view, "languagePicker")
            picker.forceActiveFocus()
            keyClick(Qt.Key_Space)
            tryCompare(picker.popup, "opened", true)
            // The pointer or the arrow keys move the highlight alike.
            keyClick(Qt.Key_Down)
            const list = picker.popup.contentItem
            const item = list.itemAtIndex(picker.highlightedIndex)
            verify(item)
            tryVerify(() => item.highlighted)
            const background = item.background
            verify(background.visible)
            // The item's colours over the menu's surface.
            const surface = picker.popup.background.color
            const over = (c, under) => Qt.rgba(c.r * c.a + under.r * (1 - c.a), c.g * c.a + under.g * (1 - c.a),
                                               c.b * c.a + under.b * (1 - c.a), 1)
            const fill = over(background.color, surface)
            const text = over(item.contentItem.color, fill)
            const luminance = c => {
                const channel = v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
                return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
            }
            const a = luminance(fill), b = luminance(text)
            const contrast = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)
            verify(contrast >= 4.5, "contrast " + contrast.toFixed(2))
            picker.popup.close()
        }

        function test_choosingALanguageWaitsForTheViewModel() {
            const view = loadedView("whisperSmall", "automatic", {})
            const picker = findChild(view, "languagePicker")
            SettingsHarness.hold("selectLanguage")
            SettingsHarness.setTranscriptionSnapshot("whisperSmall", "fr", {})
            picker.activated(picker.indexOfValue("fr"))
            verify(SettingsHarness.reached("selectLanguage", 1))
            tryCompare(findChild(view, "savingLanguage"), "visible", true)
            verify(!picker.enabled)
            compare(picker.currentText, "Automatic")
            SettingsHarness.release("selectLanguage")
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            compare(picker.currentText, "French")
            verify(!findChild(view, "languageError").visible)
        }

        function test_aLanguageFailureShowsUntilASuccessfulModelSelection() {
            const view = loadedView("whisperSmall", "automatic", { whisperLargeV3: { kind: "downloaded" } })
            SettingsHarness.failWith("selectLanguage", "The selected transcription model cannot use this language")
            SettingsHarness.transcription.selectDefaultLanguage("xx")
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            const error = findChild(view, "languageError")
            verify(error.visible)
            compare(error.text, "The selected transcription model cannot use this language")
            findChild(row(view, "whisperLargeV3"), "useAsDefaultButton").clicked()
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            verify(!error.visible)
        }

        function test_loadingModelsNeverComesBackAfterTheFirstLoad() {
            SettingsHarness.hold("load")
            const view = createTemporaryObject(viewComponent, root, { viewModel: SettingsHarness.transcription })
            SettingsHarness.transcription.load()
            verify(SettingsHarness.reached("load", 1))
            verify(findChild(view, "loadingSection").visible)
            verify(!findChild(view, "defaultsSection").visible)
            verify(findChild(view, "modelRow_whisperSmall") === null)
            SettingsHarness.release("load")
            tryCompare(SettingsHarness.transcription, "hasLoaded", true)
            verify(!findChild(view, "loadingSection").visible)
            verify(findChild(view, "defaultsSection").visible)

            SettingsHarness.hold("load")
            SettingsHarness.transcription.load()
            verify(SettingsHarness.reached("load", 2))
            verify(SettingsHarness.transcription.isLoading)
            verify(!findChild(view, "loadingSection").visible)
            verify(findChild(view, "defaultsSection").visible)
            SettingsHarness.release("load")
            tryCompare(SettingsHarness.transcription, "isBusy", false)
        }

        // A view built over a view model that has loaded already lays every row's control out
        // inside that row.
        function test_statusControlsSitInsideTheirRows() {
            SettingsHarness.setTranscriptionSnapshot("whisperSmall", "de", { parakeetTDTv3: { kind: "downloaded" }, whisperSmall: { kind: "downloaded" } })
            SettingsHarness.transcription.load()
            tryCompare(SettingsHarness.transcription, "isBusy", false)
            const view = createTemporaryObject(viewComponent, root, { viewModel: SettingsHarness.transcription })
            wait(50)
            for (const model of ["parakeetTDTv3", "parakeetTDT110M", "parakeetTDTv2", "parakeetTDTJapanese", "whisperLargeV3Turbo", "whisperLargeV3"]) {
                const r = row(view, model)
                const control = findChild(r, model === "parakeetTDTv3" ? "useAsDefaultButton" : "downloadButton")
                verify(control, model)
                const top = control.mapToItem(r, 0, 0).y
                verify(top >= 0 && top + control.height <= r.height, model + ": control at " + top + " in a row of " + r.height)
            }
        }

        function test_defaultModelRowNamesTheDefault() {
            const view = loadedView("whisperLargeV3Turbo", "automatic", {})
            compare(findChild(view, "defaultModelName").text, "Whisper Large v3 Turbo")
            verify(findChild(row(view, "whisperLargeV3Turbo"), "defaultMark").visible)
        }
    }
}
