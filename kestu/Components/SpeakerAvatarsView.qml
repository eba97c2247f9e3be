import QtQuick
import Kestu.Components

// Up to three overlapping avatars of the people assigned to a meeting's speakers, read by
// assistive technologies as one element that names every speaker ("Speakers: Ada Lovelace, Alan
// Turing"). `speakers` is a list of person-like objects (see PersonAvatarView) in the order they
// are to be shown and named. With no speakers the view shows nothing and is no element at all.
Item {
    id: root

    property var speakers: []
    // The surroundings' background: the ring drawn over each avatar to separate neighbours.
    property color ringColor: Theme.window

    readonly property int count: speakers ? speakers.length : 0
    readonly property var shownSpeakers: count > 0 ? Array.prototype.slice.call(speakers, 0, 3) : []
    readonly property string accessibilityLabel: {
        if (count === 0) return ""
        const names = []
        for (let i = 0; i < count; ++i) names.push(speakers[i].fullName)
        return (count === 1 ? "Speaker" : "Speakers") + ": " + names.join(", ")
    }

    visible: count > 0
    implicitWidth: row.implicitWidth
    implicitHeight: count > 0 ? 24 : 0
    Accessible.role: Accessible.Graphic
    Accessible.name: accessibilityLabel
    Accessible.ignored: count === 0

    Row {
        id: row
        spacing: -6
        anchors.verticalCenter: parent.verticalCenter
        Repeater {
            model: root.shownSpeakers
            delegate: Item {
                required property var modelData
                width: 24
                height: 24
                Accessible.ignored: true
                PersonAvatarView {
                    person: parent.modelData
                    size: 24
                }
                // Centred on the avatar's edge, as a stroked circle is.
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: -1
                    radius: width / 2
                    color: "transparent"
                    border.width: 2
                    border.color: root.ringColor
                }
            }
        }
    }
}
