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
        name: "SummarySettingsView"
        when: windowShown

        Component {
            id: viewComponent
            SummarySettingsView {
                width: 700
                height: 900
            }
        }

        readonly property var ollama: ({ id: "ollama", name: "Ollama", modelsDescription: "Only models already installed in Ollama are shown",
                                         setupTitle: "Get Ollama", setupURL: "https://ollama.com/download" })
        readonly property var local: ({ id: "local", name: "Local Models" })

        function init() {
            SettingsHarness.reset()
        }

        function loadedView(providers, models, errors, selection) {
            SettingsHarness.setAISnapshot(providers, models, errors, selection)
            const view = createTemporaryObject(viewComponent, root, { viewModel: SettingsHarness.ai })
            SettingsHarness.ai.load()
            tryCompare(SettingsHarness.ai, "hasLoaded", true)
            tryCompare(SettingsHarness.ai, "isBusy", false)
            return view
        }

        function section(view, provider) {
            const found = findChild(view, "providerSection_" + provider)
            verify(found, "section of " + provider)
            return found
        }

        function shown(item, name) {
            const child = findChild(item, name)
            return child !== null && child.visible
        }

        function rowsOf(item) {
            const rows = []
            const visit = node => {
                if (node.objectName && node.objectName.startsWith("summaryModelRow_")) rows.push(node.objectName)
                for (let i = 0; i < node.children.length; ++i) visit(node.children[i])
            }
            visit(item)
            return rows
        }

        function test_beforeAndAfterTheFirstLoadWithoutProviders() {
            SettingsHarness.hold("aiLoad")
            const view = createTemporaryObject(viewComponent, root, { viewModel: SettingsHarness.ai })
            SettingsHarness.ai.load()
            verify(SettingsHarness.reached("aiLoad", 1))
            verify(shown(view, "summaryLoadingSection"))
            verify(shown(view, "refreshingIndicator"))
            verify(!findChild(view, "refreshButton").enabled)
            SettingsHarness.release("aiLoad")
            tryCompare(SettingsHarness.ai, "hasLoaded", true)
            verify(!shown(view, "summaryLoadingSection"))
            verify(shown(view, "noProvidersSection"))
            verify(!shown(view, "refreshingIndicator"))
            verify(findChild(view, "refreshButton").enabled)
        }

        // What a provider section shows: a failure wins over any model list.
        function test_providerSection_data() {
            return [
                { tag: "models listed", models: [{ id: "qwen3:8b", name: "qwen3:8b", details: "8.2B · Q4_K_M" }],
                  available: true, rows: 1 },
                { tag: "failure wins over a list", models: [{ id: "qwen3:8b", name: "qwen3:8b" }],
                  error: "Ollama is unavailable and could not be started automatically", rows: 0 },
                { tag: "failure with an empty list", models: [], error: "Connection refused", rows: 0 },
                { tag: "empty list", models: [], empty: true, rows: 0 },
                { tag: "no list at all", empty: true, rows: 0 },
            ]
        }

        function test_providerSection(data) {
            const models = data.models !== undefined ? { ollama: data.models } : {}
            const errors = data.error !== undefined ? { ollama: data.error } : {}
            const view = loadedView([ollama], models, errors, undefined)
            const s = section(view, "ollama")
            compare(shown(s, "availableLabel"), data.available === true)
            compare(shown(s, "unavailableView"), data.error !== undefined)
            if (data.error) compare(findChild(s, "failureText").text, data.error)
            compare(shown(s, "noModelsText"), data.empty === true)
            if (data.empty) compare(findChild(s, "noModelsText").text, "No models available from Ollama.")
            compare(rowsOf(s).length, data.rows)
            // Setup link and footer whatever the models.
            verify(shown(s, "setupLink"))
            compare(findChild(s, "setupLink").text, "Get Ollama")
            verify(shown(s, "sectionFooter"))
            compare(findChild(s, "sectionFooter").text, "Only models already installed in Ollama are shown")
            compare(findChild(s, "sectionHeader").text, "Ollama")
        }

        function test_aProviderWithoutSetupOrDescriptionShowsNeither() {
            const view = loadedView([local], { local: [{ id: "llama", name: "llama" }] }, {}, undefined)
            const s = section(view, "local")
            verify(!shown(s, "setupLink"))
            verify(!shown(s, "sectionFooter"))
        }

        function test_aStoredDefaultOfAFailingProviderIsStillSaved() {
            const view = loadedView([ollama, local], { ollama: [], local: [{ id: "llama", name: "llama" }] },
                                    { ollama: "Connection refused" }, { providerID: "ollama", modelID: "qwen3:8b" })
            verify(shown(section(view, "ollama"), "defaultStillSaved"))
            verify(!shown(section(view, "local"), "defaultStillSaved"))
            verify(!shown(findChild(view, "summaryModelRow_local_llama"), "defaultMark"))
        }

        // Two providers offering one model id are two rows; choosing one marks only that row.
        function test_twoProvidersOfferingOneModelId() {
            const view = loadedView([local, ollama], { local: [{ id: "llama", name: "llama" }], ollama: [{ id: "llama", name: "llama" }] },
                                    {}, undefined)
            const localRow = findChild(view, "summaryModelRow_local_llama")
            const ollamaRow = findChild(view, "summaryModelRow_ollama_llama")
            verify(localRow && ollamaRow)

            SettingsHarness.hold("aiSelect")
            findChild(ollamaRow, "useAsDefaultButton").clicked()
            verify(SettingsHarness.reached("aiSelect", 1))
            tryCompare(ollamaRow, "trailingControl", "selecting")
            compare(localRow.trailingControl, "useAsDefault")
            verify(!findChild(localRow, "useAsDefaultButton").enabled)
            verify(!findChild(view, "refreshButton").enabled)
            SettingsHarness.release("aiSelect")
            tryCompare(SettingsHarness.ai, "isBusy", false)
            compare(ollamaRow.trailingControl, "default")
            verify(shown(ollamaRow, "defaultMark"))
            compare(localRow.trailingControl, "useAsDefault")

            SettingsHarness.failWith("aiSelect", "The selected AI model is no longer installed")
            findChild(localRow, "useAsDefaultButton").clicked()
            tryCompare(SettingsHarness.ai, "isBusy", false)
            verify(shown(localRow, "selectionErrorText"))
            compare(findChild(localRow, "selectionErrorText").text, "The selected AI model is no longer installed")
            verify(!shown(ollamaRow, "selectionErrorText"))
            compare(ollamaRow.trailingControl, "default")

            // The text stays across a refresh and goes when the row is chosen again.
            findChild(view, "refreshButton").clicked()
            tryCompare(SettingsHarness.ai, "isBusy", false)
            verify(shown(localRow, "selectionErrorText"))
            SettingsHarness.failWith("aiSelect", undefined)
            SettingsHarness.hold("aiSelect")
            findChild(localRow, "useAsDefaultButton").clicked()
            verify(SettingsHarness.reached("aiSelect", 3))
            tryVerify(() => !shown(localRow, "selectionErrorText"))
            SettingsHarness.release("aiSelect")
            tryCompare(localRow, "trailingControl", "default")
            compare(ollamaRow.trailingControl, "useAsDefault")
        }

        function test_aRefreshKeepsTheSectionsUntilTheNewListsArrive() {
            const view = loadedView([ollama], { ollama: [{ id: "qwen3:8b", name: "qwen3:8b" }] }, {}, undefined)
            SettingsHarness.setAISnapshot([ollama], { ollama: [] }, { ollama: "Connection refused" }, undefined)
            SettingsHarness.hold("aiLoad")
            findChild(view, "refreshButton").clicked()
            verify(SettingsHarness.reached("aiLoad", 2))
            verify(shown(view, "refreshingIndicator"))
            compare(rowsOf(section(view, "ollama")).length, 1)
            verify(!findChild(findChild(view, "summaryModelRow_ollama_qwen3:8b"), "useAsDefaultButton").enabled)
            SettingsHarness.release("aiLoad")
            tryCompare(SettingsHarness.ai, "isBusy", false)
            verify(shown(section(view, "ollama"), "unavailableView"))
            compare(rowsOf(section(view, "ollama")).length, 0)
        }
    }
}
