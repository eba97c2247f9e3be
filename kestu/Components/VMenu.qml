import QtQuick
import QtQuick.Controls.Basic
import Kestu.Components

// A glass menu button: the caller's label followed by a chevron, in an untinted glass capsule;
// pressing it opens a menu of the caller's items below it. The menu stays inside the window and
// scrolls when it is taller (Qt 6.4 has no popups outside the window).
//
//     VMenu {
//         label: Component { Text { text: "Parakeet TDT v3" } }
//         PickerMenuItem { text: "…"; symbol: "trash"; destructive: true; onTriggered: … }
//         VMenuSectionHeader { text: "Whisper" }
//         MenuSeparator {}
//     }
//
// Items are the children (PickerMenuItem, MenuItem, MenuSeparator, VMenuSectionHeader); items made from a model
// are added with an Instantiator whose onObjectAdded calls `menu.insertItem`. An empty menu still
// shows its label and chevron. The label takes the font of the surroundings (`font`); only the
// chevron has a font of its own. VMenu does not disable itself: callers disable it when needed,
// and a disabled one is drawn as a disabled button is: label and chevron at half opacity.
Item {
    id: root

    // The visible label of the closed menu.
    property Component label: null
    // Tooltip, shown verbatim.
    property string help
    // The menu's items.
    default property alias content: menu.contentData
    // The Controls Menu that opens (for model-made items and tests).
    readonly property alias menu: menu
    readonly property alias button: button
    property alias font: button.font

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight
    Accessible.role: Accessible.ButtonMenu

    function open() {
        menu.y = root.height + 4
        // A menu taller than the window scrolls anyway: let it scroll in the space below the
        // button instead of covering the button. A shorter one keeps its height and is moved up
        // as far as it must be to fit.
        const window = root.Window.window
        menu.height = Qt.binding(() => menu.implicitHeight)
        if (window && menu.implicitHeight > window.height) {
            const below = window.height - root.mapToItem(null, 0, root.height + 4).y - 8
            if (below >= 160) menu.height = below
        }
        menu.open()
    }

    AbstractButton {
        id: button
        anchors.fill: parent
        leftPadding: 14
        rightPadding: 14
        topPadding: 5
        bottomPadding: 5
        hoverEnabled: true
        focusPolicy: Qt.TabFocus
        onClicked: menu.visible ? menu.close() : root.open()

        contentItem: Row {
            spacing: 8
            opacity: button.enabled ? 1 : 0.5
            Loader {
                id: labelLoader
                objectName: "menuLabel"
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: root.label
            }
            Symbol {
                objectName: "chevron"
                name: "chevron.down"
                size: Theme.captionSize + 4
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: GlassCapsule {
            hovered: button.hovered && button.enabled
            pressed: button.pressed || menu.visible
            focused: button.visualFocus
        }

        ToolTip.text: root.help
        ToolTip.visible: root.help !== "" && button.hovered && !menu.visible
        ToolTip.delay: 700
    }

    AppMenu {
        id: menu
        y: root.height + 4
    }
}
