import QtQuick
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews

TestCase {
    id: testCase
    name: "Summary"
    width: 760
    height: 600
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component { id: summaryComponent; MeetingSummaryView { width: testCase.width; height: testCase.height } }

    readonly property var providers: ({ providers: [
        { id: "ollama", name: "Ollama", models: [{ id: "llama3.2", name: "Llama 3.2" }, { id: "qwen3", name: "Qwen 3" }] },
        { id: "lmstudio", name: "LM Studio", models: [{ id: "gemma", name: "Gemma" }], error: "LM Studio is not running" },
        { id: "empty", name: "Empty", models: [] },
        { id: "unlisted", name: "Unlisted" },
    ] })

    property var fixture
    property var viewModel

    function make(meeting, ai) {
        fixture = createTemporaryObject(fixtureComponent, testCase)
        viewModel = fixture.create(ai === undefined ? providers : ai)
        fixture.setMeetings([meeting])
        viewModel.selectedMeetingID = viewModel.meetings[0].id
        const view = createTemporaryObject(summaryComponent, testCase, { viewModel: viewModel })
        view.meeting = Qt.binding(() => viewModel && viewModel.meetings.length > 0 ? viewModel.meetings[0] : null)
        waitForRendering(view)
        return view
    }
    function findChild(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const children = item.children !== undefined ? item.children : []
        for (let i = 0; i < children.length; ++i) {
            const found = findChild(children[i], name)
            if (found) return found
        }
        if (item.contentItem && item.contentItem !== item) {
            const found = findChild(item.contentItem, name)
            if (found) return found
        }
        return null
    }
    function menuItems(view) {
        const menu = view.modelMenu.menu
        const items = []
        for (let i = 0; i < menu.count; ++i) items.push(menu.itemAt(i))
        return items
    }

    function test_theStatesOfTheView() {
        // No summary, no error: the empty state with its fixed description.
        let view = make({ title: "Planning" })
        verify(view.emptyState.visible)
        verify(!view.flickable.visible)
        compare(view.generateButton.title, "Generate Summary")
        compare(view.emptyState.description, "Use a local AI model to create a structured brief")
        compare(view.emptyState.title, "Summarize This Discussion")
        verify(view.generateButton.enabled)
        verify(view.modelMenu.enabled)

        // A failed generation: its text as the description, "Retry".
        fixture.fail("generateSummary", "No summary model is chosen")
        view.generateButton.press()
        tryCompare(view.generateButton, "title", "Retry")
        compare(view.emptyState.description, "No summary model is chosen")

        // A summary: the header with "Regenerate"; a failure shows under it.
        view = make({ title: "Planning", summary: { overview: "We planned.", modelID: "llama3.2" } })
        verify(!view.emptyState.visible)
        verify(view.flickable.visible)
        compare(view.header.title, "Summary")
        compare(view.header.actionTitle, "Regenerate")
        verify(!view.header.isActionDisabled)
        compare(view.header.actionHelp, "Generate a new summary using the selected model")
        verify(view.header.metadata.indexOf("Generated with llama3.2 · ") === 0, view.header.metadata)
        compare(findChild(view, "summaryFailure").visible, false)

        // Regenerating: the previous summary stays, the action is disabled.
        fixture.hold("generateSummary", true)
        view.header.actionButton.press()
        tryCompare(view.header, "actionTitle", "Regenerating…")
        verify(view.header.isActionDisabled)
        verify(view.flickable.visible)
        compare(findChild(view, "overviewSection").items[0], "We planned.")
        fixture.hold("generateSummary", false)
        tryCompare(view.header, "actionTitle", "Regenerate")
        compare(findChild(view, "overviewSection").items[0], "A new overview.")

        fixture.fail("generateSummary", "The model stopped")
        view.header.actionButton.press()
        tryCompare(findChild(view, "summaryFailure"), "visible", true)
        compare(findChild(view, "summaryFailureText").text, "The model stopped")
    }

    function test_blockedWhileTheSpeechModelChanges() {
        for (const withSummary of [false, true]) {
            const spec = { title: "Planning" }
            if (withSummary) spec.summary = { overview: "We planned." }
            const view = make(spec)
            fixture.hold("selectModel", true)
            viewModel.selectTranscriptionModel("whisperSmall")
            tryCompare(view, "isBlocked", true)
            verify(!view.modelMenu.enabled)
            if (withSummary) {
                verify(view.header.isActionDisabled)
                verify(view.header.copyButton.enabled)
            } else {
                verify(!view.generateButton.enabled)
            }
            fixture.hold("selectModel", false)
            tryCompare(view, "isBlocked", false)
            verify(view.modelMenu.enabled)
        }
    }

    function test_theModelMenuTitle() {
        const rows = [
            { selection: null, ai: undefined, title: "Choose Model" },
            { selection: { providerID: "ollama", modelID: "qwen3" }, ai: undefined, title: "Qwen 3" },
            { selection: { providerID: "ollama", modelID: "mistral" }, ai: undefined, title: "mistral (Unavailable)" },
            { selection: { providerID: "gone", modelID: "qwen3" }, ai: undefined, title: "qwen3 (Unavailable)" },
            // Models not loaded yet.
            { selection: { providerID: "ollama", modelID: "qwen3" }, ai: {}, title: "qwen3 (Unavailable)" },
        ]
        for (const r of rows) {
            const view = make({ title: "Planning", summaryModel: r.selection }, r.ai)
            compare(view.modelMenuTitle, r.title)
            compare(findChild(view.modelMenu, "modelMenuTitle").text, r.title)
        }
        // Without providers the menu is disabled.
        compare(make({ title: "Planning" }, {}).modelMenu.enabled, false)
    }

    function test_theModelMenuSectionsAndItsCheckMark() {
        const view = make({ title: "Planning", summaryModel: { providerID: "ollama", modelID: "qwen3" } })
        const items = menuItems(view)
        compare(items.map(i => i.objectName), [
            "header:ollama", "model:ollama/llama3.2", "model:ollama/qwen3",
            "header:lmstudio", "text:lmstudio",
            "header:empty", "text:empty",
            "header:unlisted", "text:unlisted"])
        compare(items.map(i => i.text), ["Ollama", "Llama 3.2", "Qwen 3",
            "LM Studio", "LM Studio is not running", "Empty", "No available models", "Unlisted", "No available models"])
        compare(items.filter(i => i.checkedMark).map(i => i.objectName), ["model:ollama/qwen3"])

        // Choosing a model (the checked one too) asks the view model each time.
        items[2].triggered()
        tryVerify(() => fixture.calls("selectSummaryModel") === 1)
        fixture.settle()
        menuItems(view)[1].triggered()   // the menu was rebuilt for the changed meeting
        tryVerify(() => fixture.calls("selectSummaryModel") === 2)
        compare(fixture.lastArguments("selectSummaryModel").slice(1), ["ollama", "llama3.2"])
        tryCompare(view, "modelMenuTitle", "Llama 3.2")
        compare(menuItems(view).filter(i => i.checkedMark).map(i => i.objectName), ["model:ollama/llama3.2"])

        // No selection: no check mark.
        const plain = make({ title: "Planning" })
        compare(menuItems(plain).filter(i => i.checkedMark).length, 0)
    }

    function test_sectionsBulletsAndLabels() {
        const view = make({ title: "Planning", summary: {
            overview: "We planned the launch.",
            keyPoints: ["Budget is fixed", "Launch moves to May"],
            decisions: ["Ship the beta"],
            actionItems: [{ task: "Write the brief" }, { task: "Book the room", dueDate: "Friday" },
                          { task: "Call Ana", assignee: "Sam", dueDate: "Monday" }, { task: "Review", assignee: "Lee" }] } })
        const overview = findChild(view, "overviewSection")
        const keyPoints = findChild(view, "keyPointsSection")
        const decisions = findChild(view, "decisionsSection")
        verify(keyPoints.visible)
        verify(decisions.visible)
        const overviewRow = findChild(overview, "row:0")
        compare(overviewRow.Accessible.name, "We planned the launch.")
        compare(findChild(overviewRow, "bullet").visible, false)
        compare(findChild(keyPoints, "row:0").Accessible.name, "Item 1: Budget is fixed")
        compare(findChild(keyPoints, "row:1").Accessible.name, "Item 2: Launch moves to May")
        verify(findChild(findChild(keyPoints, "row:1"), "bullet").visible)
        compare(findChild(decisions, "row:0").Accessible.name, "Ship the beta")
        compare(findChild(findChild(decisions, "row:0"), "bullet").visible, false)

        const actionItems = findChild(view, "actionItemsSection")
        verify(actionItems.visible)
        const details = []
        for (const item of view.meeting.summary.actionItems) {
            const row = findChild(actionItems, "actionItem:" + item.id)
            const line = findChild(row, "details")
            details.push(line.visible ? line.text : null)
        }
        compare(details, [null, "Due Friday", "Assigned to Sam · Due Monday", "Assigned to Lee"])

        // Overview only: the other sections are hidden.
        const plain = make({ title: "Planning", summary: { overview: "Only this." } })
        verify(findChild(plain, "overviewSection").visible)
        verify(!findChild(plain, "keyPointsSection").visible)
        verify(!findChild(plain, "decisionsSection").visible)
        verify(!findChild(plain, "actionItemsSection").visible)
    }

    function test_copyPutsTheMarkdownOnTheClipboard() {
        let view = make({ title: "Planning", summary: { overview: "Only this." } })
        Clipboard.copyText("something else")
        view.header.copyButton.press()
        compare(Clipboard.text(), "## Overview\n\nOnly this.")

        view = make({ title: "Planning", summary: { overview: "O", keyPoints: ["a", "b"], actionItems: [{ task: "t", assignee: "Sam" }] } })
        view.header.copyButton.press()
        compare(Clipboard.text(), view.meeting.summaryMarkdown)
        verify(Clipboard.text().indexOf("- a\n- b") > 0)
    }
}
