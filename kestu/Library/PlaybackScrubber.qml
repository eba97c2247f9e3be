import QtQuick
import QtQuick.Controls
import Kestu.Components
import Kestu.Library

// The thin position bar of the playback controls: a 28-px strip that takes clicks and drags over
// its whole area. The bar is 3 px, 5 px while hovered and 10 px (and 1 % larger) while dragged.
// A press or drag seeks to the pointer's fraction of the width (clamped to the recording); with no
// recording (duration 0) it does nothing. For assistive technologies it is a slider.
Item {
    id: scrubber

    property real value: 0
    property real duration: 0
    readonly property bool isInteracting: dragArea.pressed
    readonly property bool isHovering: dragArea.containsMouse
    readonly property real validDuration: isFinite(duration) && duration >= 0 ? duration : 0
    readonly property real displayedPosition: isFinite(value) ? Math.min(Math.max(value, 0), validDuration) : 0
    readonly property real fillFraction: isFinite(duration) && duration > 0 ? displayedPosition / duration : 0
    readonly property real barHeight: isInteracting ? 10 : (isHovering ? 5 : 3)
    readonly property alias bar: bar
    readonly property alias fill: fillRect
    readonly property alias accessibleSlider: slider

    signal seekRequested(real seconds)

    implicitHeight: 28
    implicitWidth: 200

    // The position for a pointer at `x`, or NaN when nothing is to be done.
    function positionAt(x) {
        if (!(isFinite(duration) && duration > 0 && width > 0)) return NaN
        let fraction = x / width
        if (isNaN(fraction)) fraction = 0
        fraction = Math.min(Math.max(fraction, 0), 1)
        return fraction * duration
    }
    function seekTo(x) {
        const seconds = positionAt(x)
        if (!isNaN(seconds)) seekRequested(seconds)
    }

    Item {
        id: bar
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: scrubber.barHeight
        scale: scrubber.isInteracting ? 1.01 : 1
        clip: true
        Behavior on height { NumberAnimation { duration: Theme.duration(250); easing.type: Easing.OutBack } }
        Behavior on scale { NumberAnimation { duration: Theme.duration(250); easing.type: Easing.OutBack } }

        Rectangle {
            id: track
            anchors.fill: parent
            radius: height / 2
            color: Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.16)
        }
        Rectangle {
            id: fillRect
            height: parent.height
            width: parent.width * scrubber.fillFraction
            radius: height / 2
            color: Theme.text
            Behavior on width { NumberAnimation { duration: Theme.duration(100); easing.type: Easing.OutQuad } }
        }
    }

    // What assistive technologies see instead of the bar.
    Slider {
        id: slider
        anchors.fill: parent
        // Invisible, below the pointer area and out of the focus chain: only assistive
        // technologies use it.
        opacity: 0
        focusPolicy: Qt.NoFocus
        from: 0
        to: Math.max(1, scrubber.validDuration)
        value: scrubber.displayedPosition
        Accessible.name: qsTr("Recording position")
        Accessible.description: LibraryText.clock(scrubber.displayedPosition)
        function accept(newValue) {
            if (!(isFinite(scrubber.duration) && scrubber.duration > 0)) return
            scrubber.seekRequested(Math.min(Math.max(newValue, 0), scrubber.duration))
        }
        onMoved: accept(value)
    }

    MouseArea {
        id: dragArea
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        onPressed: (mouse) => scrubber.seekTo(mouse.x)
        onPositionChanged: (mouse) => { if (pressed) scrubber.seekTo(mouse.x) }
    }

}
