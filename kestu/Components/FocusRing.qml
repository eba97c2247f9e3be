import QtQuick
import Kestu.Components

// The mark of the keyboard focus: a ring in the accent colour just outside the item it fills,
// drawn while `shown`. Every control that takes the focus from the keyboard carries one, usually
// bound to the control's `visualFocus` (the focus came by Tab or another key, not by a click):
//
//     background: GlassCapsule { focused: control.visualFocus }   // capsules draw their own
//     background: Item { FocusRing { shown: control.visualFocus; radius: height / 2 } }
//
// It reads on the light and the dark palette alike (the accent keeps its contrast on both).
Rectangle {
    id: ring

    property bool shown: false
    // The gap between the item's edge and the ring.
    property real gap: 2

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -(gap + border.width)
    visible: shown
    color: "transparent"
    border.width: 2
    border.color: Theme.focusRing
    z: 1
}
