import QtQuick
import Kestu.Components

// An animated liquid-metal look, redrawn on every frame, cut to a rounded rectangle or a capsule.
//
//     MetallicShader {
//         anchors.fill: parent
//         cornerRadius: 30                 // or capsule: true
//         parameters.backgroundColor: isRecording ? "#3a0d0d" : "#1c1c1e"
//     }
//
// `sourceItem` is the view painted through the effect (its alpha shapes the result); without one
// the whole rectangle is painted. The shader "liquidMetal" gets, after the pixel's position and
// colour, 13 values in this order (`shaderArguments`): the bounds, time (speed × elapsed seconds,
// in 32-bit floats), corner radius (−1 for a capsule), display scale, background colour, tint
// colour, repetition, softness, red shift, blue shift, distortion, contour and angle in degrees.
//
// The animation counts from `animationStart` (milliseconds since the epoch): a start given by the
// caller, else the moment the effect first appears; it never changes afterwards, so new parameters
// continue the motion without a jump. A speed of 0 pauses the frame clock: time 0, no redraw.
// The effect draws under OpenGL; Qt's software renderer draws no shader effects.
Item {
    id: root

    property MetallicShaderParameters parameters: MetallicShaderParameters {}
    property bool capsule: false
    property real cornerRadius: 0
    property Item sourceItem: null
    // Milliseconds since the epoch; NaN until the effect first appears (or the caller sets it).
    property real animationStart: NaN

    // Seconds since `animationStart` at the last frame.
    readonly property real elapsed: clock.elapsed
    // The time argument of the shader.
    readonly property real time: parameters.speed === 0 ? 0
                                 : Math.fround(Math.fround(parameters.speed) * Math.fround(elapsed))
    readonly property real shaderCornerRadius: capsule ? -1 : Math.fround(cornerRadius)
    readonly property real displayScale: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
    // Frames drawn since the effect appeared (for tests: none while the speed is 0).
    readonly property int frameCount: clock.frames
    readonly property bool isAnimating: frameAnimation.running && !frameAnimation.paused
    // The 13 shader arguments, in the shader's order.
    readonly property var shaderArguments: [
        Qt.rect(0, 0, width, height), time, shaderCornerRadius, displayScale,
        parameters.backgroundColor, parameters.tintColor,
        parameters.repetition, parameters.softness, parameters.redShift, parameters.blueShift,
        parameters.distortion, parameters.contour, parameters.angleDegrees
    ]

    Component.onCompleted: {
        if (isNaN(animationStart)) animationStart = Date.now()
    }

    QtObject {
        id: clock
        property real elapsed: 0
        property int frames: 0
    }

    FrameAnimation {
        id: frameAnimation
        running: root.visible && !isNaN(root.animationStart)
        paused: root.parameters.speed === 0
        onTriggered: {
            clock.elapsed = (Date.now() - root.animationStart) / 1000
            clock.frames += 1
        }
    }

    // Stands in for the painted view when none is given: an opaque rectangle of this size.
    Rectangle {
        id: plainSource
        width: root.width
        height: root.height
        visible: false
        color: "white"
    }

    ShaderEffectSource {
        id: source
        sourceItem: root.sourceItem !== null ? root.sourceItem : plainSource
        hideSource: root.sourceItem !== null
        visible: false
        live: true
    }

    ShaderEffect {
        id: effect
        anchors.fill: parent
        fragmentShader: "qrc:/qt/qml/Kestu/Components/shaders/liquidMetal.frag.qsb"
        blending: true

        property variant source: source
        property rect bounds: root.shaderArguments[0]
        property real time: root.time
        property real cornerRadius: root.shaderCornerRadius
        property real displayScale: root.displayScale
        property color backgroundColor: root.parameters.backgroundColor
        property color tintColor: root.parameters.tintColor
        property real repetition: root.parameters.repetition
        property real softness: root.parameters.softness
        property real redShift: root.parameters.redShift
        property real blueShift: root.parameters.blueShift
        property real distortion: root.parameters.distortion
        property real contour: root.parameters.contour
        property real angleDegrees: root.parameters.angleDegrees
    }
}
