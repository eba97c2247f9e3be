import QtQuick
import QtQuick.Controls.Basic
import Kestu.Components

// A menu in Kestu's look, for context menus, the menus of buttons and the menu bar: a rounded
// panel in the menu colour with a hairline edge, as wide as its widest item, whose rows are
// PickerMenuItems (menu Actions are drawn as PickerMenuItems with their shortcuts). Like every
// Controls menu it stays inside the window and scrolls when it is taller.
//
//     AppMenu {
//         PickerMenuItem { text: qsTr("Rename"); symbol: "pencil"; onTriggered: … }
//         PickerMenuItem { text: qsTr("Delete"); symbol: "trash"; destructive: true; onTriggered: … }
//     }
Menu {
    id: menu

    padding: 4
    // As wide as its widest item (a Controls Menu keeps a fixed width otherwise).
    width: {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i)
            if (item) widest = Math.max(widest, item.implicitWidth)
        }
        return Math.max(160, widest + leftPadding + rightPadding)
    }
    delegate: PickerMenuItem {}
    background: Rectangle {
        implicitWidth: 160
        radius: 8
        color: Theme.menuBackground
        border.width: 1
        border.color: Theme.separator
    }
}
