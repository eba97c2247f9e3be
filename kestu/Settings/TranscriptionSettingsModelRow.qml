// One speech model of the "Transcription" tab: its name and summary, the "Default" mark, the
// status control its state calls for, and its failure text.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Settings

ColumnLayout {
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
    readonly property color secondaryColor: "#6b6b72"

    objectName: "modelRow_" + modelID
    spacing: 8
    Layout.topMargin: 4
    Layout.bottomMargin: 4
    Accessible.role: Accessible.Grouping
    Accessible.name: modelName

    RowLayout {
        Layout.fillWidth: true
        spacing: 16

        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Label {
                text: row.modelName
                font.weight: Font.Medium
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                text: row.descriptor ? row.descriptor.summary : ""
                color: row.secondaryColor
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        ColumnLayout {
            spacing: 8
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            Layout.fillWidth: false

            SymbolLabel {
                objectName: "defaultMark"
                visible: row.isDefault
                symbol: "checkmark"
                text: qsTr("Default")
                color: row.secondaryColor
                pixelSize: 12
                Layout.alignment: Qt.AlignRight
            }

            RowLayout {
                objectName: "checkingView"
                visible: row.statusControl === "checking"
                spacing: 6
                Layout.alignment: Qt.AlignRight
                Accessible.role: Accessible.Indicator
                Accessible.name: qsTr("Checking %1").arg(row.modelName)
                BusyIndicator {
                    running: visible
                    implicitWidth: 18
                    implicitHeight: 18
                    Accessible.ignored: true
                }
                Label {
                    text: qsTr("Checking model…")
                    color: row.secondaryColor
                    font.pixelSize: 12
                    Accessible.ignored: true
                }
            }

            ColumnLayout {
                objectName: "progressView"
                visible: row.statusControl === "progress"
                spacing: 4
                Layout.alignment: Qt.AlignRight
                Label {
                    objectName: "progressPercent"
                    text: visible ? SettingsFormatting.percent(row.modelState.progress) : ""
                    color: row.secondaryColor
                    font.pixelSize: 12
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
                    Accessible.description: visible ? SettingsFormatting.percent(row.modelState.progress) : ""
                }
            }

            Button {
                objectName: "retrySelectionButton"
                visible: row.statusControl === "retrySelection"
                text: qsTr("Retry Selection")
                enabled: !row.viewModel.isBusy
                Layout.alignment: Qt.AlignRight
                Accessible.name: qsTr("Retry selecting %1").arg(row.modelName)
                onClicked: row.viewModel.selectDefaultModel(row.modelID)
            }

            Button {
                objectName: "downloadButton"
                visible: row.statusControl === "download" || row.statusControl === "retryDownload"
                text: row.statusControl === "retryDownload" ? qsTr("Retry Download") : qsTr("Download")
                enabled: !row.viewModel.isBusy
                Layout.alignment: Qt.AlignRight
                Accessible.name: qsTr("%1 %2").arg(row.statusControl === "retryDownload" ? "Retry downloading" : "Download")
                                                .arg(row.modelName)
                onClicked: row.viewModel.downloadModel(row.modelID)
            }

            Button {
                objectName: "useAsDefaultButton"
                visible: row.statusControl === "useAsDefault"
                text: qsTr("Use as Default")
                enabled: !row.viewModel.isBusy
                Layout.alignment: Qt.AlignRight
                Accessible.name: qsTr("Use %1 as default").arg(row.modelName)
                onClicked: row.viewModel.selectDefaultModel(row.modelID)
            }
        }
    }

    Label {
        objectName: "errorText"
        visible: row.errorText !== undefined
        text: row.errorText ?? ""
        color: "#c62828"
        font.pixelSize: 12
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
