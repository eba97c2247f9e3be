import QtQuick
import Kestu.Components

// The look of a MetallicShader. The defaults are the floating recording panel's; only its colours
// change with its state. What the seven shape numbers do lies in the liquidMetal shader.
QtObject {
    // Base colour of the metal.
    property color backgroundColor: "#2c2c2e"
    // Colour of the highlights.
    property color tintColor: "#ffffff"
    property real repetition: 2
    property real softness: 0.1
    property real redShift: 0.3
    property real blueShift: 0.3
    property real distortion: 0.11
    property real contour: 1
    property real angleDegrees: 70
    // Shader time per elapsed second; 0 stops the animation (nothing is redrawn for it).
    property real speed: 0.5
}
