import QtQuick
import QtQuick.Controls.Basic
import Kestu.Components

// One row of Kestu's menus (AppMenu, VMenu and the pickers): a section header, a divider, or an
// item. An item shows, from the leading edge: its `symbol`, its text (or a `label` component), a
// note in round brackets and a checkmark; a menu action's shortcut sits at the trailing edge.
// A `destructive` item draws its text and symbol in red.
MenuItem {
    id: item

    // "item" (default), "header" or "separator".
    property string kind: "item"
    property Component label: null
    // A design symbol before the text ("trash"); empty for none.
    property string symbol
    // The destructive role: the item deletes something.
    property bool destructive: false
    // Text after the label, already in its brackets; empty for none.
    property string note
    property bool checkedMark: false
    // The shortcut shown at the trailing edge: the action's, unless given.
    property string shortcutText: action && action.shortcut !== undefined && action.shortcut !== null
                                  ? String(action.shortcut) : ""
    readonly property color foreground: kind === "header" ? Theme.secondaryText : destructive ? Theme.red : Theme.text

    enabled: kind === "item"
    height: kind === "separator" ? 9 : implicitHeight
    implicitHeight: kind === "separator" ? 9 : (kind === "header" ? 24 : 28)
    topPadding: kind === "header" ? 6 : 4
    bottomPadding: kind === "header" ? 2 : 4
    leftPadding: 12
    rightPadding: 12

    contentItem: Item {
        implicitWidth: kind === "separator" ? 0
                       : row.implicitWidth + (shortcut.visible ? shortcut.implicitWidth + 24 : 0)
        implicitHeight: kind === "separator" ? 1 : row.implicitHeight
        Rectangle {
            visible: item.kind === "separator"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            height: 1
            color: Theme.separator
        }
        Row {
            id: row
            visible: item.kind !== "separator"
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            opacity: item.enabled || item.kind === "header" ? 1 : 0.45
            Symbol {
                objectName: "itemSymbol"
                anchors.verticalCenter: parent.verticalCenter
                visible: item.symbol !== "" && item.kind === "item"
                name: item.symbol
                size: Math.round(Theme.fontPixelSize(item.font) * 1.15)
                color: item.foreground
            }
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                active: item.label !== null && item.kind === "item"
                sourceComponent: item.label
            }
            Text {
                objectName: "itemText"
                anchors.verticalCenter: parent.verticalCenter
                visible: item.label === null || item.kind !== "item"
                text: item.text
                textFormat: Text.PlainText
                color: item.foreground
                font.pixelSize: item.kind === "header" ? Theme.captionSize + 1 : Theme.fontPixelSize(item.font)
                font.weight: item.kind === "header" ? Font.DemiBold : Font.Normal
                font.family: item.font.family
            }
            Text {
                objectName: "note"
                anchors.verticalCenter: parent.verticalCenter
                visible: item.note !== ""
                text: item.note
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font: item.font
            }
            Symbol {
                objectName: "checkmark"
                anchors.verticalCenter: parent.verticalCenter
                visible: item.checkedMark
                name: "checkmark"
                size: Math.round(Theme.fontPixelSize(item.font) * 1.15)
            }
        }
        Text {
            id: shortcut
            objectName: "shortcutText"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: item.kind === "item" && item.shortcutText !== ""
            opacity: row.opacity
            text: item.shortcutText
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font: item.font
        }
    }
    background: Rectangle {
        visible: item.kind === "item" && (item.highlighted || item.hovered) && item.enabled
        radius: 5
        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.18)
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
    }
}
