import QtQuick
import QtQuick.Controls.Basic
import Kestu.Components

// A window's menu bar in Kestu's look, holding AppMenus: its titles are drawn like the rows of
// the menus, on the window's colour above a hairline.
//
// A title is highlighted while its menu is open, while it is pressed, while the pointer is over
// it and while the keyboard reached it with Tab. Qt's menu bar marks a title "highlighted" from
// the first hover until another title is hovered, also after its menu closed with the pointer
// still on it (a press outside the menu, Escape, a second click on the title): drawn from that
// mark, the title stayed lit with neither the menu nor the pointer there.
MenuBar {
    id: bar

    delegate: MenuBarItem {
        id: title

        readonly property bool showsHighlight: enabled
            && (down || hovered || visualFocus || (menu !== null && menu.visible))

        // The pointer lights a title also where the platform asks for no hover effects.
        hoverEnabled: true
        padding: 6
        contentItem: Text {
            objectName: "menuBarTitleText"
            text: title.text
            textFormat: Text.PlainText
            font: title.font
            color: Theme.text
            opacity: title.enabled ? 1 : 0.45
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            objectName: "menuBarTitleHighlight"
            implicitWidth: 20
            implicitHeight: 20
            radius: 5
            visible: title.showsHighlight
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.18)
        }
    }

    background: Rectangle {
        implicitHeight: 20
        color: Theme.window
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.separator
        }
    }
}
