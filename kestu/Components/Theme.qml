pragma Singleton
import QtQuick
import Kestu.Components

// Colours, text styles and motion of every Kestu view.
//
// Dark or light follows the palette's window colour (Qt 6.4 has no colour-scheme API). Sizes are
// logical pixels, which Qt scales on high-density screens. `reduceMotion` follows the desktop's
// setting live; `duration(ms)` gives 0 while it is on, so animations built with it stop moving.
QtObject {
    id: theme

    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool isDark: palette.window.hslLightness < 0.5

    // Surfaces and text. Each text colour reads at a contrast of at least 4.5 on `window`, on
    // `menuBackground` (menus, sheets, alerts, cards) and on `fieldBackground` of its palette.
    readonly property color window: palette.window
    readonly property color text: isDark ? "#f2f2f7" : "#1c1c1e"
    readonly property color secondaryText: isDark ? Qt.rgba(0.92, 0.92, 0.96, 0.75) : Qt.rgba(0.24, 0.24, 0.26, 0.8)
    readonly property color tertiaryText: isDark ? Qt.rgba(0.92, 0.92, 0.96, 0.3) : Qt.rgba(0.24, 0.24, 0.26, 0.3)
    readonly property color menuBackground: isDark ? "#2c2c2e" : "#fbfbfd"
    readonly property color fieldBackground: isDark ? "#1c1c1e" : "#ffffff"
    readonly property color separator: isDark ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(0, 0, 0, 0.1)

    // The accent for text and symbols: deeper on the light palette and brighter on the dark one
    // than the platform's blue, so that a text in it keeps a contrast of 4.5 on both.
    readonly property color accent: isDark ? "#409cff" : "#0062cc"
    // Standard colours, each a little brighter on the dark palette so that it keeps its contrast;
    // red, which errors and destructive items are written in, as deep and as bright as the accent.
    readonly property color blue: isDark ? "#0a84ff" : "#007aff"
    readonly property color purple: isDark ? "#bf5af2" : "#af52de"
    readonly property color teal: isDark ? "#40c8e0" : "#30b0c7"
    readonly property color orange: isDark ? "#ff9f0a" : "#ff9500"
    readonly property color pink: isDark ? "#ff375f" : "#ff2d55"
    readonly property color indigo: isDark ? "#5e5ce6" : "#5856d6"
    readonly property color red: isDark ? "#ff6961" : "#d70015"
    readonly property color green: isDark ? "#30d158" : "#34c759"
    // The fills under white labels (a view's main action, stopping a recording): deep enough for
    // white text in both palettes, where the brighter dark-palette text colours are not.
    readonly property color accentFill: "#0062cc"
    readonly property color redFill: "#d70015"
    readonly property color white: "#ffffff"
    readonly property color black: "#000000"
    readonly property color clear: "transparent"

    // The avatar palette, indexed by a person's colour index modulo 6.
    readonly property var avatarColors: [blue, purple, teal, orange, pink, indigo]
    function avatarColor(index) {
        const count = avatarColors.length
        return avatarColors[((index % count) + count) % count]
    }

    // The ring around the control that holds the keyboard focus.
    readonly property color focusRing: isDark ? Qt.rgba(0.04, 0.52, 1, 0.85) : Qt.rgba(0, 0.48, 1, 0.8)

    // Glass: the translucent capsule behind buttons and menus.
    readonly property color glassFill: isDark ? darkGlassFill : Qt.rgba(1, 1, 1, 0.62)
    // The glass on a surface that is dark in either palette (the floating panel's card).
    readonly property color darkGlassFill: Qt.rgba(1, 1, 1, 0.1)
    readonly property color glassBorder: isDark ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(0, 0, 0, 0.1)
    readonly property color glassBorderHovered: isDark ? Qt.rgba(1, 1, 1, 0.3) : Qt.rgba(0, 0, 0, 0.22)
    readonly property color glassHover: isDark ? Qt.rgba(1, 1, 1, 0.1) : Qt.rgba(1, 1, 1, 0.35)
    readonly property color glassPressed: Qt.rgba(0, 0, 0, isDark ? 0.25 : 0.12)

    // Text styles in pixels.
    readonly property int largeTitleSize: 26
    readonly property int titleSize: 22
    readonly property int title2Size: 17
    readonly property int title3Size: 15
    readonly property int headlineSize: 13
    readonly property int bodySize: 13
    readonly property int calloutSize: 12
    readonly property int subheadlineSize: 11
    readonly property int footnoteSize: 10
    readonly property int captionSize: 10
    // Windows give their controls the body size: ApplicationWindow { font.pixelSize: Theme.bodySize }
    // (or QGuiApplication::setFont). Buttons and menus take the font of their surroundings.
    // Clock texts: DejaVu Sans gives every digit the same advance, so a running clock does not
    // jitter (Qt 6.4 has no font-feature API for tabular digits).
    readonly property string clockFontFamily: "DejaVu Sans"

    // Logical dots per inch of the primary screen; turns a fractional pixel size into points.
    readonly property real logicalDpi: Qt.application.screens.length > 0
                                       && Qt.application.screens[0].logicalPixelDensity > 0
                                       ? Qt.application.screens[0].logicalPixelDensity * 25.4 : 96
    // A font point size that renders `pixels` pixels high (font.pixelSize takes whole pixels only).
    function pointSizeForPixels(pixels) { return pixels * 72 / logicalDpi }
    // The pixel size of a font given in pixels or in points.
    function fontPixelSize(font) { return font.pixelSize > 0 ? font.pixelSize : font.pointSize * logicalDpi / 72 }

    // The bundled symbol font (Material Icons, by ligature).
    readonly property FontLoader symbolFont: FontLoader {
        source: "qrc:/qt/qml/Kestu/Components/fonts/MaterialIcons-Regular.ttf"
    }
    readonly property string symbolFontFamily: symbolFont.status === FontLoader.Ready ? symbolFont.name : "Material Icons"

    // Motion.
    readonly property bool reduceMotion: ReduceMotion.reduced
    function duration(milliseconds) { return reduceMotion ? 0 : milliseconds }
}
