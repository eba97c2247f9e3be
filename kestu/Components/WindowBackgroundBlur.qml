import QtQuick
import Qt5Compat.GraphicalEffects
import Kestu.Components

// The window's background seen blurred through this item: what `sourceItem` draws under it,
// blurred and tinted with the window colour (Qt 6.4 has no compositor blur and no MultiEffect).
// `sourceItem` is the view under this one (typically the scroll view a ScrollEdgeBlur covers) and
// must not contain this item. Under Qt's software renderer, which draws no effects, it is a plain
// window-coloured fill.
Item {
    id: root

    property Item sourceItem: null
    property real blurRadius: 24
    readonly property bool usesBlur: GraphicsInfo.api !== GraphicsInfo.Software && sourceItem !== null

    Rectangle {
        anchors.fill: parent
        visible: !root.usesBlur
        color: Theme.window
    }

    ShaderEffectSource {
        id: under
        visible: false
        anchors.fill: parent
        sourceItem: root.usesBlur ? root.sourceItem : null
        live: true
        recursive: false
        sourceRect: {
            if (!root.usesBlur || root.width <= 0 || root.height <= 0) return Qt.rect(0, 0, 0, 0)
            // Re-evaluated as this item or the source moves.
            const moved = root.x + root.y + root.sourceItem.x + root.sourceItem.y
            const origin = root.mapToItem(root.sourceItem, 0, 0)
            return Qt.rect(origin.x, origin.y, root.width, root.height)
        }
    }
    FastBlur {
        anchors.fill: parent
        visible: root.usesBlur
        source: under
        radius: root.blurRadius
    }
    Rectangle {
        anchors.fill: parent
        visible: root.usesBlur
        color: Theme.window
        opacity: 0.55
    }
}
