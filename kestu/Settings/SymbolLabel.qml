// A symbol of the shared symbol set followed by a text, as one label.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components

RowLayout {
    id: label

    property string text: ""
    // A name of the shared symbol set: "checkmark", "exclamationmark.triangle".
    property string symbol: ""
    property color color: Theme.text
    property int pixelSize: Theme.bodySize

    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    Symbol {
        name: label.symbol
        color: label.color
        size: label.pixelSize + 2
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
