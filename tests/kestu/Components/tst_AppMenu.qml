import QtQuick
import QtQuick.Controls
import QtTest
import Kestu.Components

// The app's menus: rows with their symbols, destructive rows in red, actions with their shortcuts,
// and the one menu look (VMenu's menu is an AppMenu too).
Item {
    id: root
    width: 500
    height: 400

    Component {
        id: menuComponent
        AppMenu {
            property int chosen: 0
            PickerMenuItem { objectName: "rename"; text: "Rename"; symbol: "pencil"; onTriggered: chosen = 1 }
            PickerMenuItem { objectName: "delete"; text: "Delete"; symbol: "trash"; destructive: true; onTriggered: chosen = 2 }
            PickerMenuItem { kind: "separator" }
            Action { text: "New Window"; shortcut: "Ctrl+N"; onTriggered: chosen = 3 }
            Action { text: "Quit"; shortcut: "Ctrl+Q" }
        }
    }
    Component {
        id: vmenuComponent
        VMenu { label: Component { Text { text: "Options" } } }
    }

    TestCase {
        name: "AppMenu"
        when: windowShown

        function itemNamed(menu, name) {
            for (let i = 0; i < menu.count; ++i) if (menu.itemAt(i).objectName === name) return menu.itemAt(i)
            return null
        }

        function test_rowsShowSymbolsRolesAndShortcuts() {
            const menu = createTemporaryObject(menuComponent, root)
            menu.popup(10, 10)
            tryCompare(menu, "opened", true)
            compare(menu.count, 5)

            const rename = itemNamed(menu, "rename")
            const symbol = findChild(rename, "itemSymbol")
            verify(symbol.visible)
            compare(symbol.name, "pencil")
            verify(Qt.colorEqual(findChild(rename, "itemText").color, Theme.text))

            const remove = itemNamed(menu, "delete")
            verify(remove.destructive)
            compare(findChild(remove, "itemSymbol").name, "trash")
            verify(Qt.colorEqual(findChild(remove, "itemText").color, Theme.red))
            verify(Qt.colorEqual(findChild(remove, "itemSymbol").color, Theme.red))

            // Actions become rows that show their shortcut at the trailing edge.
            const newWindow = menu.itemAt(3)
            compare(newWindow.text, "New Window")
            const shortcut = findChild(newWindow, "shortcutText")
            verify(shortcut.visible)
            compare(shortcut.text, "Ctrl+N")
            const title = findChild(newWindow, "itemText")
            verify(shortcut.mapToItem(newWindow, 0, 0).x > title.mapToItem(newWindow, title.width, 0).x + 12,
                   "the shortcut stands apart from the title")
            verify(!findChild(rename, "shortcutText").visible)

            mouseClick(newWindow)
            compare(menu.chosen, 3)
        }

        function test_everyMenuHasTheOneLook() {
            const menu = createTemporaryObject(menuComponent, root)
            const vmenu = createTemporaryObject(vmenuComponent, root)
            for (const m of [menu, vmenu.menu]) {
                compare(m.background.radius, 8)
                verify(Qt.colorEqual(m.background.color, Theme.menuBackground))
            }
        }
    }
}
