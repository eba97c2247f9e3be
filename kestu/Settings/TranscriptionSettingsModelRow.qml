// One speech model of the "Transcription" tab: its name and summary, the "Default" mark, the
// status control its state calls for, and its failure text.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components
import Kestu.Settings

Item {
    id: row

    // {id, name, summary} of the catalogue.
    property var descriptor
    property var viewModel

    readonly property string modelID: descriptor ? descriptor.id : ""
    readonly property string modelName: descriptor ? descriptor.name : ""
    readonly property var modelState: viewModel.states[modelID] ?? ({ kind: "notDownloaded", progress: 0, message: "" })
    readonly property bool isDefault: viewModel.selectedModelID === modelID
    // The selection failure, else the download failure, else the failed state's message.
    readonly property var errorText: {
        const selection = viewModel.selectionErrors[modelID]
        if (selection !== undefined) return selection
        const download = viewModel.downloadErrors[modelID]
        if (download !== undefined) return download
        if (modelState.kind === "failed") return modelState.message
        return undefined
    }
    // The first line of the table that holds decides the control.
    readonly property string statusControl: {
        if (viewModel.selectingModelID === modelID) return "checking"
        if (viewModel.selectionErrors[modelID] !== undefined) return "retrySelection"
        switch (modelState.kind) {
        case "downloading": return "progress"
        case "failed":
        case "notDownloaded": return errorText !== undefined ? "retryDownload" : "download"
        case "validating": return "checking"
        case "downloaded": return isDefault ? "none" : "useAsDefault"
        }
        return "none"
    }
    // The view of the status control, null for none.
    readonly property Component statusComponent: {
        switch (statusControl) {
        case "checking": return checkingView
        case "progress": return progressView
        case "retrySelection": return retrySelectionButton
        case "download":
        case "retryDownload": return downloadButton
        case "useAsDefault": return useAsDefaultButton
        }
        return null
    }
    readonly property color secondaryColor: Theme.secondaryText

    objectName: "modelRow_" + modelID
    implicitHeight: content.implicitHeight
    Layout.fillWidth: true
    Accessible.role: Accessible.Grouping
    Accessible.name: modelName

    // Positioners rather than layouts: texts that wrap to the row's width settle without leaving
    // stale heights behind.
    Column {
        id: content
        width: parent.width
        topPadding: 4
        bottomPadding: 4
        spacing: 8

        Item {
            width: parent.width
            height: Math.max(texts.implicitHeight, trailing.implicitHeight)

            Column {
                id: texts
                anchors.left: parent.left
                anchors.right: trailing.left
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Label {
                    width: parent.width
                    text: row.modelName
                    font.weight: Font.Medium
                    wrapMode: Text.Wrap
                }
                Label {
                    width: parent.width
                    text: row.descriptor ? row.descriptor.summary : ""
                    color: row.secondaryColor
                    font.pixelSize: Theme.calloutSize
                    wrapMode: Text.Wrap
                }
            }

            // The "Default" mark over the status control, each loaded only while shown.
            Column {
                id: trailing
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8

                Loader {
                    anchors.right: parent.right
                    active: row.isDefault
                    visible: active
                    sourceComponent: SymbolLabel {
                        objectName: "defaultMark"
                        symbol: "checkmark"
                        text: qsTr("Default")
                        color: row.secondaryColor
                        pixelSize: 12
                    }
                }

                // Both read the row's choice: a loader whose `active` read its own
                // `sourceComponent` bound the two in a loop.
                Loader {
                    anchors.right: parent.right
                    active: row.statusComponent !== null
                    visible: active
                    sourceComponent: row.statusComponent
                }
            }
        }

        Label {
            objectName: "errorText"
            visible: row.errorText !== undefined
            width: parent.width
            text: row.errorText ?? ""
            color: Theme.red
            font.pixelSize: Theme.calloutSize
            wrapMode: Text.Wrap
        }
    }

    Component {
        id: checkingView
        RowLayout {
            objectName: "checkingView"
            spacing: 6
            Accessible.role: Accessible.Indicator
            Accessible.name: qsTr("Checking %1").arg(row.modelName)
            BusyIndicator {
                running: true
                implicitWidth: 18
                implicitHeight: 18
                Accessible.ignored: true
            }
            Label {
                text: qsTr("Checking model…")
                color: row.secondaryColor
                font.pixelSize: Theme.calloutSize
                Accessible.ignored: true
            }
        }
    }

    Component {
        id: progressView
        ColumnLayout {
            objectName: "progressView"
            spacing: 4
            Label {
                objectName: "progressPercent"
                text: SettingsFormatting.percent(row.modelState.progress)
                color: row.secondaryColor
                font.pixelSize: Theme.calloutSize
                font.family: "DejaVu Sans"  // equal digit advances
                Layout.alignment: Qt.AlignRight
                Accessible.ignored: true
            }
            ProgressBar {
                from: 0
                to: 1
                value: row.modelState.progress
                implicitWidth: 120
                Accessible.name: qsTr("Downloading %1").arg(row.modelName)
                Accessible.description: SettingsFormatting.percent(row.modelState.progress)
            }
        }
    }

    Component {
        id: retrySelectionButton
        VButtonStyle {
            objectName: "retrySelectionButton"
            text: qsTr("Retry Selection")
            enabled: !row.viewModel.isBusy
            Accessible.name: qsTr("Retry selecting %1").arg(row.modelName)
            onClicked: row.viewModel.selectDefaultModel(row.modelID)
        }
    }

    Component {
        id: downloadButton
        VButtonStyle {
            readonly property bool retry: row.statusControl === "retryDownload"
            objectName: "downloadButton"
            text: retry ? qsTr("Retry Download") : qsTr("Download")
            enabled: !row.viewModel.isBusy
            Accessible.name: qsTr("%1 %2").arg(retry ? "Retry downloading" : "Download").arg(row.modelName)
            onClicked: row.viewModel.downloadModel(row.modelID)
        }
    }

    Component {
        id: useAsDefaultButton
        VButtonStyle {
            objectName: "useAsDefaultButton"
            text: qsTr("Use as Default")
            enabled: !row.viewModel.isBusy
            Accessible.name: qsTr("Use %1 as default").arg(row.modelName)
            onClicked: row.viewModel.selectDefaultModel(row.modelID)
        }
    }
}
