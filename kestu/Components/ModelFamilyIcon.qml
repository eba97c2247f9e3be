import QtQuick
import Kestu.Components

// The icon of a speech-model family, by its asset name: "AI/nvidia-color" (Parakeet family), drawn
// in its own colours, and "AI/openai" (Whisper family), a one-colour template drawn in `color`.
// Both are Kestu's own marks, drawn with plain items so they render the same everywhere.
Item {
    id: icon

    property string assetName
    // The colour of a template icon.
    property color color: Theme.text

    implicitWidth: 16
    implicitHeight: 16
    Accessible.ignored: true

    // "AI/nvidia-color": three bars of a sound wave in white on a green rounded square.
    Rectangle {
        visible: icon.assetName === "AI/nvidia-color"
        anchors.centerIn: parent
        width: Math.min(icon.width, icon.height)
        height: width
        radius: width * 0.22
        color: "#5f9e1e"
        Row {
            anchors.centerIn: parent
            spacing: parent.width * 0.09
            Repeater {
                model: [0.35, 0.62, 0.45]
                delegate: Rectangle {
                    required property real modelData
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(1.5, icon.width * 0.12)
                    height: icon.height * modelData
                    radius: width / 2
                    color: "white"
                }
            }
        }
    }

    // "AI/openai": a ring around a dot, in the template colour.
    Rectangle {
        visible: icon.assetName === "AI/openai"
        anchors.centerIn: parent
        width: Math.min(icon.width, icon.height) * 0.88
        height: width
        radius: width / 2
        color: "transparent"
        border.width: Math.max(1.5, width * 0.14)
        border.color: icon.color
        Rectangle {
            anchors.centerIn: parent
            width: parent.width * 0.3
            height: width
            radius: width / 2
            color: icon.color
        }
    }
}
