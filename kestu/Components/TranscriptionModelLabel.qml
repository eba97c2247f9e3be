import QtQuick
import Kestu.Components

// A speech model's name (verbatim) after the 16 × 16 icon of its family. `model` is a catalogue
// entry as ModelHelper.descriptor gives it ({id, name, family}); the name is never truncated.
Row {
    id: label

    property var model: null
    property color color: Theme.text
    property alias font: name.font

    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: model ? model.name : ""

    ModelFamilyIcon {
        objectName: "familyIcon"
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        assetName: label.model && label.model.family === "whisper" ? "AI/openai" : "AI/nvidia-color"
        color: label.color
    }
    Text {
        id: name
        objectName: "modelName"
        anchors.verticalCenter: parent.verticalCenter
        text: label.model ? label.model.name : ""
        textFormat: Text.PlainText
        color: label.color
        font.pixelSize: Theme.bodySize
        wrapMode: Text.NoWrap
    }
}
