// One model of a provider in the "Summaries" tab: its name and details, the choice control, and
// the failure text of its last choice. The row's selection is its provider and model together.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components

Item {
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
    readonly property color secondaryColor: Theme.secondaryText

    function sameSelection(selection) {
        return selection !== undefined && selection !== null && selection.providerID === providerID
               && selection.modelID === modelID
    }

    objectName: "summaryModelRow_" + providerID + "_" + modelID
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
                    visible: row.model !== undefined && row.model.details !== undefined
                    text: visible ? row.model.details : ""
                    color: row.secondaryColor
                    font.pixelSize: Theme.calloutSize
                    wrapMode: Text.Wrap
                }
            }

            // Loaded only while shown.
            Loader {
                id: trailing
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: row.trailingControl === "selecting" ? selectingIndicator
                               : row.trailingControl === "default" ? defaultMark : useAsDefaultButton
            }
        }

        Label {
            objectName: "selectionErrorText"
            visible: row.selectionError !== undefined
            width: parent.width
            text: row.selectionError ?? ""
            color: Theme.red
            font.pixelSize: Theme.calloutSize
            wrapMode: Text.Wrap
        }
    }

    Component {
        id: selectingIndicator
        BusyIndicator {
            objectName: "selectingIndicator"
            running: true
            implicitWidth: 20
            implicitHeight: 20
            Accessible.name: qsTr("Selecting %1").arg(row.modelName)
        }
    }

    Component {
        id: defaultMark
        SymbolLabel {
            objectName: "defaultMark"
            symbol: "checkmark"
            text: qsTr("Default")
            color: row.secondaryColor
            pixelSize: 12
        }
    }

    Component {
        id: useAsDefaultButton
        VButtonStyle {
            objectName: "useAsDefaultButton"
            text: qsTr("Use as Default")
            enabled: !row.viewModel.isBusy
            Accessible.name: qsTr("Use %1 as default").arg(row.modelName)
            onClicked: row.viewModel.selectDefaultModel(row.providerID, row.modelID)
        }
    }
}
