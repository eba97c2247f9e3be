import QtQuick
import Kestu.Components

// A person's initials in white on a circle of the person's avatar colour; hidden from assistive
// technologies (the caller names the person). `person` is any object with `fullName` and
// `colorIndex` (a person gadget, a list-model row, a plain JS object). A name without initials
// shows an empty coloured circle.
Rectangle {
    id: avatar

    property var person: null
    // Diameter in pixels.
    property real size: 24

    readonly property string initials: person ? ModelHelper.initials(person.fullName !== undefined ? person.fullName : "") : ""
    // The initials' size: 0.42 of the diameter (10.08 px at 24).
    readonly property real initialsPixelSize: size * 0.42

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    radius: size / 2
    color: Theme.avatarColor(person ? (person.colorIndex !== undefined ? person.colorIndex : 0) : 0)
    Accessible.ignored: true

    Text {
        objectName: "initials"
        anchors.centerIn: parent
        text: avatar.initials
        textFormat: Text.PlainText
        color: Theme.white
        font.pointSize: Math.max(1, Theme.pointSizeForPixels(avatar.initialsPixelSize))
        font.weight: Font.DemiBold
        Accessible.ignored: true
    }
}
