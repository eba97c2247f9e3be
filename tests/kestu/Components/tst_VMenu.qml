import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Kestu.Components

Item {
    id: root
    width: 400
    height: 300

    Component {
        id: emptyMenu
        VMenu {
            x: 10
            y: 10
            label: Component { Text { text: "Label" } }
        }
    }

    Component {
        id: buttonComponent
        VButtonStyle { text: "Retranscribe" }
    }

    Component {
        id: itemsMenu
        VMenu {
            x: 10
            y: 10
            property int chosen: 0
            label: Component { Text { text: "Options" } }
            VMenuSectionHeader { text: "Section" }
            MenuItem { objectName: "first"; text: "First"; onTriggered: chosen = 1 }
        }
    }

    TestCase {
        name: "VMenu"
        when: windowShown

        function test_emptyMenuShowsLabelAndChevron() {
            const menu = createTemporaryObject(emptyMenu, root)
            verify(menu.width > 0 && menu.height > 0)
            const label = findChild(menu, "menuLabel")
            verify(label.item)
            compare(label.item.text, "Label")
            const chevron = findChild(menu, "chevron")
            verify(chevron.visible)
            compare(chevron.text, "expand_more")
            verify(chevron.x > label.x + label.width - 1)
            mouseClick(menu)
            tryCompare(menu.menu, "opened", true)
            compare(menu.menu.count, 0)
        }

        // A disabled menu is drawn as a disabled button is, its label and chevron at half opacity;
        // an enabled one at full opacity.
        function test_aDisabledMenuLooksDisabled_data() {
            return [
                { tag: "enabled", enabled: true, opacity: 1 },
                { tag: "disabled", enabled: false, opacity: 0.5 },
            ]
        }
        function test_aDisabledMenuLooksDisabled(data) {
            const menu = createTemporaryObject(emptyMenu, root, { enabled: data.enabled })
            compare(menu.button.contentItem.opacity, data.opacity)
            const button = createTemporaryObject(buttonComponent, root, { enabled: data.enabled })
            compare(button.labelOpacity, data.opacity, "the same as a button in the same state")
        }

        function test_openChooseAndClose() {
            const menu = createTemporaryObject(itemsMenu, root)
            mouseClick(menu)
            tryCompare(menu.menu, "opened", true)
            verify(menu.menu.y >= menu.height, "the menu opens below its button")
            compare(menu.menu.count, 2)
            compare(menu.menu.itemAt(0).enabled, false, "a section header is not an item to choose")
            const first = menu.menu.itemAt(1)
            mouseClick(first)
            compare(menu.chosen, 1)
            tryCompare(menu.menu, "visible", false)
        }

        function test_disabledMenuDoesNotOpen() {
            const menu = createTemporaryObject(itemsMenu, root)
            menu.enabled = false
            mouseClick(menu)
            wait(50)
            compare(menu.menu.visible, false)
        }
    }
}
