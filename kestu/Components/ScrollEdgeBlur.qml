import QtQuick
import Kestu.Components

// Bands of blurred window background over the top and bottom edges of a scroll view, each fading
// in as content passes under its edge, so text scrolls softly under the window's edge.
//
//     ListView { id: list; anchors.fill: parent; … }
//     ScrollEdgeBlur { flickable: list; anchors.fill: list; edges: Qt.TopEdge; bandHeight: 50; revealDistance: 40 }
//
// Place it over the flickable as a sibling (not inside it). The top band shows fully once the
// content has scrolled `revealDistance` px past the top; the bottom band while that much or more
// is hidden below the bottom. A `revealDistance` of 0 or less keeps both hidden; an edge missing
// from `edges` never shows. The bands take no input: clicks and scrolling reach the content.
Item {
    id: root

    property Flickable flickable: null
    // Qt.TopEdge, Qt.BottomEdge or both (Qt.TopEdge | Qt.BottomEdge).
    property int edges: Qt.TopEdge | Qt.BottomEdge
    // Height of each band (a negative one counts as 0).
    property real bandHeight: 20
    property real revealDistance: 20

    // How much of content lies above the top edge and below the bottom edge, scrolled in pixels.
    readonly property real scrolledPastTop: flickable
        ? flickable.contentY - flickable.originY + flickable.topMargin : 0
    readonly property real hiddenBelowBottom: flickable
        ? flickable.originY + flickable.contentHeight + flickable.bottomMargin - flickable.contentY - flickable.height : 0
    // 0 (hidden) to 1 (fully shown).
    readonly property real topVisibility: (edges & Qt.TopEdge) && revealDistance > 0
        ? Math.min(1, Math.max(0, scrolledPastTop / revealDistance)) : 0
    readonly property real bottomVisibility: (edges & Qt.BottomEdge) && revealDistance > 0
        ? Math.min(1, Math.max(0, hiddenBelowBottom / revealDistance)) : 0

    ScrollEdgeBlurOverlay {
        objectName: "topBand"
        edge: Qt.TopEdge
        sourceItem: root.flickable
        anchors.top: parent.top
        width: parent.width
        height: Math.max(0, root.bandHeight)
        opacity: root.topVisibility
        visible: opacity > 0
    }
    ScrollEdgeBlurOverlay {
        objectName: "bottomBand"
        edge: Qt.BottomEdge
        sourceItem: root.flickable
        anchors.bottom: parent.bottom
        width: parent.width
        height: Math.max(0, root.bandHeight)
        opacity: root.bottomVisibility
        visible: opacity > 0
    }
}
