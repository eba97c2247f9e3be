// A symbol followed by a text, as one label. A local stand-in until the shared icon font and
// label control replace it: the symbols are plain Unicode characters of DejaVu Sans.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

RowLayout {
    id: label

    property string text: ""
    // "checkmark" or "exclamationmark.triangle".
    property string symbol: ""
    property color color: "#1d1d1f"
    property int pixelSize: 13

    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    Label {
        text: label.symbol === "checkmark" ? "\u2713" : label.symbol === "exclamationmark.triangle" ? "\u26A0" : ""
        color: label.color
        font.pixelSize: label.pixelSize
        Accessible.ignored: true
    }
    Label {
        objectName: "symbolLabelText"
        text: label.text
        color: label.color
        font.pixelSize: label.pixelSize
        Accessible.ignored: true
    }
}
