import QtQuick
import Kestu.Components

// A symbol drawn with the bundled Material Icons font by ligature. The views name symbols by a name
// of their own ("doc.on.doc"), which the table below turns into the ligature that draws it, so a
// view never depends on the font's names; an unknown name draws nothing. The symbol takes the
// colour and size given to it (by default the text colour at body size).
Text {
    id: symbol

    property string name
    property int size: Theme.bodySize
    // A looping symbol effect: "breathe" (the symbol swells and shrinks) or "pulse" (it fades in
    // and out); none while the desktop asks for reduced motion.
    property string effect: ""
    readonly property bool isAnimating: breathing.running || pulsing.running

    // The views' symbol names and the ligatures that draw them.
    readonly property var ligatures: ({
        "record.circle.fill": "fiber_manual_record",
        "record.circle": "radio_button_checked",
        "square.fill": "stop",
        "waveform.and.mic": "settings_voice",
        "sparkles": "auto_awesome",
        "text.bubble": "chat_bubble_outline",
        "doc.on.doc": "content_copy",
        "chevron.down": "expand_more",
        "checkmark": "check",
        "exclamationmark.triangle": "warning_amber",
        "ellipsis.circle": "pending",
        "trash": "delete",
        "person.2": "people",
        "play.fill": "play_arrow",
        "pause.fill": "pause",
        "calendar": "calendar_today",
        "clock": "schedule",
        "magnifyingglass": "search",
        "xmark.circle.fill": "cancel",
        "checkmark.circle.fill": "check_circle",
        "checkmark.circle": "check_circle_outline",
        "exclamationmark.triangle.fill": "warning",
        "circle.fill": "circle",
        "person": "person",
        "plus": "add",
        "pencil": "edit",
        "ellipsis": "more_horiz",
        "xmark": "close",
        "waveform": "graphic_eq",
        "text.alignleft": "format_align_left"
    })
    // Symbols whose Material glyph fills much less of its em square than the other glyphs do
    // (the stop square covers about half of it): the glyph is enlarged about its centre by this
    // factor so that it reads at the same weight as its neighbours, and the box keeps `size`.
    readonly property var opticalScales: ({
        "square.fill": 1.75
    })
    readonly property real opticalScale: opticalScales[name] !== undefined ? opticalScales[name] : 1

    text: ligatures[name] !== undefined ? ligatures[name] : ""
    font.family: Theme.symbolFontFamily
    font.pixelSize: size
    color: Theme.text
    textFormat: Text.PlainText
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
    Accessible.ignored: true
    transform: Scale {
        origin.x: symbol.width / 2
        origin.y: symbol.height / 2
        xScale: symbol.opticalScale
        yScale: symbol.opticalScale
    }

    SequentialAnimation on scale {
        id: breathing
        running: symbol.effect === "breathe" && !Theme.reduceMotion && symbol.visible
        loops: Animation.Infinite
        alwaysRunToEnd: true
        NumberAnimation { to: 0.82; duration: 900; easing.type: Easing.InOutSine }
        NumberAnimation { to: 1; duration: 900; easing.type: Easing.InOutSine }
    }
    SequentialAnimation on opacity {
        id: pulsing
        running: symbol.effect === "pulse" && !Theme.reduceMotion && symbol.visible
        loops: Animation.Infinite
        alwaysRunToEnd: true
        NumberAnimation { to: 0.35; duration: 700; easing.type: Easing.InOutSine }
        NumberAnimation { to: 1; duration: 700; easing.type: Easing.InOutSine }
    }
}
