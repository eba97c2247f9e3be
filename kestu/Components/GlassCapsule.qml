import QtQuick
import Kestu.Components

// The glass material of buttons and menus where the desktop has none: a translucent capsule with
// a hairline edge, tinted with `tint`, lighter while hovered and darker while pressed, with the
// focus ring round it while `focused`.
Rectangle {
    id: glass

    property color tint: Theme.clear
    property real tintOpacity: 1
    property bool hovered: false
    property bool pressed: false
    // The control holds the focus from the keyboard: a ring round the capsule.
    property bool focused: false

    implicitHeight: 22
    radius: height / 2
    color: Theme.glassFill
    border.width: 1
    border.color: hovered || pressed ? Theme.glassBorderHovered : Theme.glassBorder

    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: glass.tint
        opacity: glass.tintOpacity
    }
    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: glass.pressed ? Theme.glassPressed : Theme.glassHover
        opacity: glass.pressed || glass.hovered ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: Theme.duration(120) } }
    }
    FocusRing {
        shown: glass.focused
        radius: height / 2
    }
}
