import QtQuick
import Qt5Compat.GraphicalEffects
import Kestu.Components

// One band of a ScrollEdgeBlur: the blurred window background, opaque at the window's edge and
// fading out towards the content (a gradient mask). It takes no input, so clicks and scrolling
// reach the content below.
Item {
    id: band

    // Qt.TopEdge or Qt.BottomEdge.
    property int edge: Qt.TopEdge
    property Item sourceItem: null
    readonly property bool usesBlur: background.usesBlur

    WindowBackgroundBlur {
        id: background
        anchors.fill: parent
        sourceItem: band.sourceItem
        visible: false
    }

    Rectangle {
        id: mask
        anchors.fill: parent
        visible: false
        gradient: Gradient {
            GradientStop { position: 0; color: band.edge === Qt.TopEdge ? "black" : "transparent" }
            GradientStop { position: 1; color: band.edge === Qt.TopEdge ? "transparent" : "black" }
        }
    }

    OpacityMask {
        anchors.fill: parent
        visible: band.usesBlur
        source: background
        maskSource: mask
    }

    // Software renderer: a plain window-colour gradient.
    Rectangle {
        anchors.fill: parent
        visible: !band.usesBlur
        gradient: Gradient {
            GradientStop { position: 0; color: band.edge === Qt.TopEdge ? Theme.window : Qt.rgba(Theme.window.r, Theme.window.g, Theme.window.b, 0) }
            GradientStop { position: 1; color: band.edge === Qt.TopEdge ? Qt.rgba(Theme.window.r, Theme.window.g, Theme.window.b, 0) : Theme.window }
        }
    }
}
