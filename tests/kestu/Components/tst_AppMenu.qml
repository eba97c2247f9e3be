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
        id: menuBarComponent
        AppMenuBar {
            width: 300
            AppMenu { title: "File"; Action { text: "New Window" } }
            AppMenu { title: "Help"; Action { text: "Check for Updates…"; enabled: false } }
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

        // A menu bar title is lit while its menu is open or the pointer is on it, and no longer
        // once the menu has closed and the pointer has left, however the menu closed.
        function test_aMenuBarTitleIsLitOnlyWhileItsMenuIsOpenOrHovered_data() {
            return [{ tag: "Escape", close: "escape" }, { tag: "a press outside", close: "outside" },
                    { tag: "a second click on the title", close: "title" }]
        }
        function test_aMenuBarTitleIsLitOnlyWhileItsMenuIsOpenOrHovered(data) {
            const bar = createTemporaryObject(menuBarComponent, root)
            const help = bar.itemAt(1)
            compare(help.text, "Help")
            const away = () => mouseMove(root, root.width - 10, root.height - 10)
            verify(!help.background.visible)
            mouseMove(help)
            verify(help.background.visible, "lit under the pointer")
            mouseClick(help)
            tryCompare(help.menu, "opened", true)
            away()
            verify(help.background.visible, "lit while its menu is open")
            if (data.close === "escape") {
                mouseMove(help)
                keyClick(Qt.Key_Escape)
            } else if (data.close === "outside") {
                mouseClick(root, root.width - 10, root.height - 10)
            } else {
                mouseClick(help)
            }
            tryCompare(help.menu, "visible", false)
            away()
            verify(!help.background.visible, "not lit once the menu has closed and the pointer has left")
            mouseMove(help)
            verify(help.background.visible, "lit under the pointer again")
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
