import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Basic
import Kestu.Components

// A push button in the glass look, for any button that needs it on its own (the settings link of
// the empty detail view, buttons of the people views); VButton is built on it.
//
// From the inside out: the label (`text` and an optional `symbol`, or any `contentItem`)
// in `configuration.tintColor`; padding from the configuration; the label at opacity 1 when
// enabled, 0.5 when disabled; a translucent glass capsule tinted with
// `configuration.backgroundColor` at opacity 1, or 0.3 when disabled, lighter while hovered,
// darker while pressed. `enabled` follows the surroundings as for any item.
T.Button {
    id: control

    property VButtonConfiguration configuration: VButtonConfiguration {}
    // The name of a Symbol ("doc.on.doc") shown before the text; empty for none.
    property string symbol
    // Tooltip text, shown verbatim; empty for none.
    property string help

    leftPadding: configuration.horizontalSpace
    rightPadding: configuration.horizontalSpace
    topPadding: configuration.verticalSpace
    bottomPadding: configuration.verticalSpace
    spacing: 6
    hoverEnabled: true
    focusPolicy: Qt.TabFocus

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    // What the label is drawn at: 1 when enabled, 0.5 when disabled.
    readonly property real labelOpacity: enabled ? 1 : 0.5
    // What the glass tint is drawn at: 1 when enabled, 0.3 when disabled.
    readonly property real tintOpacity: enabled ? 1 : 0.3

    contentItem: Row {
        spacing: control.spacing
        opacity: control.labelOpacity
        Symbol {
            visible: control.symbol !== ""
            name: control.symbol
            size: Math.round(Theme.fontPixelSize(control.font) * 1.15)
            color: control.configuration.tintColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            visible: control.text !== ""
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: control.configuration.tintColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    background: GlassCapsule {
        tint: control.configuration.backgroundColor
        tintOpacity: control.tintOpacity
        hovered: control.hovered && control.enabled
        pressed: control.pressed
        focused: control.visualFocus
    }

    ToolTip.text: help
    ToolTip.visible: help !== "" && hovered
    ToolTip.delay: 700
    Accessible.name: text
}
