import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components
import Kestu.Library

// The "Summary" tab of a completed meeting: the structured summary (overview, key points,
// decisions, action items), the meeting's summary-model menu, generation and regeneration, the
// failure of the last attempt and Copy (the summary's Markdown onto the clipboard). Without a
// summary it shows the empty state with the model menu and "Generate Summary" (or "Retry").
//
// It keeps no state: everything comes from `meeting` (a MeetingValue) and the meeting's summary
// state, which follows the library view model for this meeting's id. While a regeneration runs the previous summary stays on screen.
Item {
    id: view

    property var meeting: null
    property var viewModel: null

    readonly property string meetingID: meeting && meeting.isValid ? meeting.id : ""
    readonly property var summary: meeting && meeting.isValid && meeting.summary ? meeting.summary : null
    // Blocked, summarizing, the error and the model menu, for this meeting.
    MeetingSummaryState {
        id: summaryState
        viewModel: view.viewModel
        meetingID: view.meetingID
    }
    readonly property alias summaryState: summaryState
    readonly property bool isBlocked: summaryState.isBlocked
    readonly property bool isSummarizing: summaryState.isSummarizing
    readonly property bool hasSummaryError: summaryState.hasError
    readonly property string summaryError: summaryState.error
    readonly property string modelMenuTitle: summaryState.modelMenuTitle
    readonly property bool isModelMenuDisabled: summaryState.isModelMenuDisabled

    readonly property Item modelMenu: summary ? summaryModelMenu : emptyModelMenu
    readonly property alias generateButton: generateButton
    readonly property alias emptyState: emptyState
    readonly property alias header: header
    readonly property alias flickable: flickable

    function generate() {
        return viewModel ? viewModel.generateSummary() : null
    }
    function chooseModel(providerID, modelID) {
        if (viewModel) viewModel.selectSummaryModel(providerID, modelID)
    }
    function copy() {
        Clipboard.copyText(meeting && meeting.isValid ? meeting.summaryMarkdown : "")
    }
    // "Generated with <model> · <date>".
    function metadataText() {
        if (!summary) return ""
        return "Generated with " + summary.modelID + " · " + LibraryText.mediumDateShortTime(summary.generatedAt)
    }

    component ModelMenu: VMenu {
        id: menuButton
        enabled: !view.isModelMenuDisabled
        opacity: enabled ? 1 : 0.5
        help: qsTr("Choose the AI model used for this meeting")
        label: Component {
            Text {
                objectName: "modelMenuTitle"
                text: view.modelMenuTitle
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: Theme.calloutSize
            }
        }
        Instantiator {
            model: summaryState.modelMenuEntries
            delegate: PickerMenuItem {
                required property var modelData
                objectName: modelData.kind === "model" ? "model:" + modelData.providerID + "/" + modelData.modelID
                          : modelData.kind + ":" + modelData.providerID
                kind: modelData.kind === "header" ? "header" : "item"
                text: modelData.text
                enabled: modelData.kind === "model"
                checkedMark: modelData.kind === "model" && modelData.checked
                onTriggered: view.chooseModel(modelData.providerID, modelData.modelID)
            }
            onObjectAdded: (index, object) => menuButton.menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menuButton.menu.removeItem(object)
        }
    }

    // Empty state: no summary yet.
    ContentUnavailableView {
        id: emptyState
        objectName: "summaryEmptyState"
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        visible: view.summary === null
        symbol: "sparkles"
        title: qsTr("Summarize This Discussion")
        description: view.hasSummaryError ? view.summaryError : "Use a local AI model to create a structured brief"

        RowLayout {
            spacing: 10
            ModelMenu { id: emptyModelMenu; objectName: "modelMenu" }
            VButton {
                id: generateButton
                objectName: "generateSummaryButton"
                title: view.hasSummaryError ? "Retry" : "Generate Summary"
                enabled: !view.isBlocked
                configuration: VButtonConfiguration { tintColor: Theme.white; backgroundColor: Theme.accentFill }
                action: () => view.generate()
            }
        }
    }

    // The summary.
    Flickable {
        id: flickable
        objectName: "summaryScroll"
        anchors.fill: parent
        visible: view.summary !== null
        contentWidth: width
        contentHeight: column.implicitHeight + 34
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: column
            x: 20
            y: 10
            width: flickable.width - 40
            spacing: 24

            MeetingContentHeader {
                id: header
                objectName: "summaryHeader"
                Layout.fillWidth: true
                title: "Summary"
                metadata: view.metadataText()
                actionTitle: view.isSummarizing ? "Regenerating…" : "Regenerate"
                isActionDisabled: view.isSummarizing || view.isBlocked
                actionHelp: "Generate a new summary using the selected model"
                action: () => view.generate()
                onCopy: view.copy()
                modelPicker: [ ModelMenu { id: summaryModelMenu; objectName: "modelMenu" } ]
            }

            TextSection {
                objectName: "overviewSection"
                title: "Overview"
                items: view.summary ? [view.summary.overview] : []
            }
            TextSection {
                objectName: "keyPointsSection"
                title: "Key Points"
                items: view.summary ? view.summary.keyPoints : []
                visible: items.length > 0
            }
            TextSection {
                objectName: "decisionsSection"
                title: "Decisions"
                items: view.summary ? view.summary.decisions : []
                visible: items.length > 0
            }

            ColumnLayout {
                objectName: "actionItemsSection"
                readonly property var items: view.summary ? view.summary.actionItems : []
                Layout.fillWidth: true
                visible: items.length > 0
                spacing: 12
                Text {
                    text: qsTr("Action Items")
                    font.pixelSize: Theme.headlineSize
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Repeater {
                    model: parent.items
                    delegate: RowLayout {
                        required property var modelData
                        readonly property string details: {
                            const parts = []
                            if (modelData.assignee !== null && modelData.assignee !== undefined) parts.push("Assigned to " + modelData.assignee)
                            if (modelData.dueDate !== null && modelData.dueDate !== undefined) parts.push("Due " + modelData.dueDate)
                            return parts.join(" · ")
                        }
                        objectName: "actionItem:" + modelData.id
                        Layout.fillWidth: true
                        spacing: 10
                        Symbol {
                            Layout.alignment: Qt.AlignTop
                            name: "checkmark.circle"
                            color: Theme.accent
                            size: Theme.bodySize + 3
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            TextEdit {
                                objectName: "task"
                                Layout.fillWidth: true
                                text: modelData.task
                                textFormat: TextEdit.PlainText
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                font.pixelSize: Theme.bodySize
                                color: Theme.text
                                selectionColor: Theme.accent
                            }
                            Text {
                                objectName: "details"
                                Layout.fillWidth: true
                                visible: text.length > 0
                                text: parent.parent.details
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                            }
                        }
                    }
                }
            }

            RowLayout {
                objectName: "summaryFailure"
                Layout.fillWidth: true
                visible: view.hasSummaryError
                spacing: 6
                Symbol {
                    Layout.alignment: Qt.AlignTop
                    name: "exclamationmark.triangle.fill"
                    color: Theme.red
                    size: Theme.calloutSize + 2
                }
                Text {
                    objectName: "summaryFailureText"
                    Layout.fillWidth: true
                    text: view.summaryError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.calloutSize
                    color: Theme.red
                }
            }
        }
    }
    ScrollEdgeBlur {
        anchors.fill: flickable
        visible: flickable.visible
        flickable: flickable
        edges: Qt.TopEdge
        bandHeight: 50
        revealDistance: 40
    }
    FocusScroller { scope: flickable; topInset: 50 }

    // A titled list of texts; a bullet before each text when the list holds two or more.
    component TextSection: ColumnLayout {
        id: section
        property string title
        property var items: []
        Layout.fillWidth: true
        spacing: 10
        Text {
            text: section.title
            textFormat: Text.PlainText
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Repeater {
            model: section.items
            delegate: RowLayout {
                required property var modelData
                required property int index
                objectName: "row:" + index
                Layout.fillWidth: true
                spacing: 10
                Accessible.name: section.items.length >= 2 ? "Item " + (index + 1) + ": " + modelData : modelData
                Rectangle {
                    objectName: "bullet"
                    visible: section.items.length >= 2
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 7
                    width: 5
                    height: 5
                    radius: 2.5
                    color: Theme.secondaryText
                    Accessible.ignored: true
                }
                TextEdit {
                    objectName: "text"
                    Layout.fillWidth: true
                    text: modelData
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: Theme.bodySize
                    color: Theme.text
                    selectionColor: Theme.accent
                }
            }
        }
    }
}
