import QtQuick
import QtQuick.Controls.Basic
import Kestu.Components

// A section title inside a VMenu: a disabled item in small secondary text. `text` is shown as
// given (pass qsTr("…") when it should be translated).
MenuItem {
    id: header
    enabled: false
    height: implicitHeight
    topPadding: 6
    bottomPadding: 2
    contentItem: Text {
        text: header.text
        textFormat: Text.PlainText
        font.pixelSize: Theme.captionSize + 1
        font.weight: Font.DemiBold
        color: Theme.secondaryText
        leftPadding: 0
    }
    background: Item {}
}
