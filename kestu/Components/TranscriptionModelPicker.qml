import QtQuick
import QtQml
import Kestu.Components

// The glass menu that chooses a speech model. It lists all seven models by family ("Parakeet"
// then "Whisper", in catalogue order) with their availability ("(Not downloaded)",
// "(Unavailable)") and a checkmark on `selectedModelID`; with `showsManageModels` it ends with
// "Manage Models…", which calls AppActions.openSettings (or `openSettings` when given).
// It holds no selection of its own: a choice (the current model too) emits `select(modelID)`
// and the picker shows what it is given next.
//
// `models` holds the states of the models: see ModelHelper.h for the forms it accepts; a model
// without a state counts as unavailable and not downloaded.
VMenu {
    id: picker

    // The raw name of the model shown as chosen ("parakeetTDTv3").
    property string selectedModelID
    property var models: ({})
    property bool isDisabled: false
    // Disables the items of models that are not downloaded.
    property bool disablesUnavailableModels: false
    property bool showsManageModels: false
    // function(): opens the settings window; AppActions.openSettings unless set.
    property var openSettings: AppActions.openSettings

    // The user chose a model (possibly the one already selected).
    signal select(string modelID)

    readonly property var selectedDescriptor: ModelHelper.descriptor(selectedModelID)
    // The menu's rows: headers, models, and the divider and link at the end.
    readonly property var entries: {
        const rows = []
        const families = [["parakeet", "Parakeet"], ["whisper", "Whisper"]]
        for (const [family, title] of families) {
            rows.push({ kind: "header", text: title })
            for (const model of ModelHelper.modelsInFamily(family))
                rows.push({ kind: "model", model: model })
        }
        if (showsManageModels) {
            rows.push({ kind: "separator" })
            rows.push({ kind: "manage" })
        }
        return rows
    }

    enabled: !isDisabled
    label: Component {
        Item {
            implicitWidth: picker.selectedDescriptor ? modelLabel.implicitWidth : chooseText.implicitWidth
            implicitHeight: Math.max(modelLabel.implicitHeight, chooseText.implicitHeight)
            TranscriptionModelLabel {
                id: modelLabel
                anchors.verticalCenter: parent.verticalCenter
                visible: picker.selectedDescriptor !== null
                model: picker.selectedDescriptor
                font: picker.font
            }
            Text {
                id: chooseText
                anchors.verticalCenter: parent.verticalCenter
                visible: picker.selectedDescriptor === null
                text: qsTr("Choose Model")
                color: Theme.text
                font: picker.font
            }
        }
    }

    Instantiator {
        model: picker.entries
        delegate: PickerMenuItem {
            required property var modelData
            readonly property string modelID: modelData.kind === "model" ? modelData.model.id : ""
            readonly property string availability: modelID !== "" ? ModelHelper.availabilityText(modelID, picker.models) : ""

            objectName: modelData.kind === "model" ? "model:" + modelID
                      : modelData.kind === "header" ? "header:" + modelData.text
                      : modelData.kind === "manage" ? "manageModels" : "separator"
            kind: modelData.kind === "header" || modelData.kind === "separator" ? modelData.kind : "item"
            text: modelData.kind === "header" ? modelData.text
                : modelData.kind === "manage" ? qsTr("Manage Models…") : ""
            label: modelData.kind === "model" ? modelLabelComponent : null
            note: availability !== "" ? qsTr("(%1)").arg(availability) : ""
            checkedMark: modelID !== "" && modelID === picker.selectedModelID
            enabled: {
                if (modelData.kind === "manage") return !picker.isDisabled
                if (modelData.kind !== "model") return false
                if (picker.isDisabled) return false
                return !(picker.disablesUnavailableModels && !ModelHelper.isDownloaded(modelID, picker.models))
            }
            onTriggered: {
                if (modelData.kind === "manage") {
                    if (typeof picker.openSettings === "function") picker.openSettings()
                } else if (modelID !== "") {
                    picker.select(modelID)
                }
            }

            property Component modelLabelComponent: Component {
                TranscriptionModelLabel { model: modelData.model; font: picker.menu.font }
            }
        }
        onObjectAdded: (index, object) => picker.menu.insertItem(index, object)
        onObjectRemoved: (index, object) => picker.menu.removeItem(object)
    }
}
