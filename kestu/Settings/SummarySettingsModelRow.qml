// One model of a provider in the "Summaries" tab: its name and details, the choice control, and
// the failure text of its last choice. The row's selection is its provider and model together.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: row

    // {id, name, details}
    property var model
    property string providerID
    property var viewModel

    readonly property string modelID: model ? model.id : ""
    readonly property string modelName: model ? model.name : ""
    readonly property bool isSelecting: sameSelection(viewModel.selectingModel)
    readonly property bool isDefault: sameSelection(viewModel.selectedModel)
    readonly property var selectionError: {
        const errors = viewModel.selectionErrors
        for (let i = 0; i < errors.length; ++i) {
            if (sameSelection(errors[i])) return errors[i].message
        }
        return undefined
    }
    // "selecting", "default" or "useAsDefault".
    readonly property string trailingControl: isSelecting ? "selecting" : isDefault ? "default" : "useAsDefault"
    readonly property color secondaryColor: "#6b6b72"

    function sameSelection(selection) {
        return selection !== undefined && selection !== null && selection.providerID === providerID
               && selection.modelID === modelID
    }

    objectName: "summaryModelRow_" + providerID + "_" + modelID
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
                visible: row.model && row.model.details !== undefined
                text: row.model && row.model.details !== undefined ? row.model.details : ""
                color: row.secondaryColor
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        BusyIndicator {
            objectName: "selectingIndicator"
            visible: row.trailingControl === "selecting"
            running: visible
            implicitWidth: 20
            implicitHeight: 20
            Accessible.name: qsTr("Selecting %1").arg(row.modelName)
        }
        SymbolLabel {
            objectName: "defaultMark"
            visible: row.trailingControl === "default"
            symbol: "checkmark"
            text: qsTr("Default")
            color: row.secondaryColor
            pixelSize: 12
        }
        Button {
            objectName: "useAsDefaultButton"
            visible: row.trailingControl === "useAsDefault"
            text: qsTr("Use as Default")
            enabled: !row.viewModel.isBusy
            Accessible.name: qsTr("Use %1 as default").arg(row.modelName)
            onClicked: row.viewModel.selectDefaultModel(row.providerID, row.modelID)
        }
    }

    Label {
        objectName: "selectionErrorText"
        visible: row.selectionError !== undefined
        text: row.selectionError ?? ""
        color: "#c62828"
        font.pixelSize: 12
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
