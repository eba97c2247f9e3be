import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Kestu.Components

// What a start shows while it prepares an older library for search (the search texts of its
// transcripts, written once) and that takes longer than a moment: what Kestu is doing and how far
// it is, `done` of `total` meetings. It has nothing to press: the library window follows when the
// preparation is done. Closing it only hides it; the preparation goes on.
Window {
    id: preparation

    property int done: 0
    property int total: 0

    title: "Kestu"
    flags: Qt.Dialog
    color: Theme.window
    width: 360
    height: column.implicitHeight + 2 * 24
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    function count(number) { return Number(number).toLocaleString(Qt.locale(), "f", 0) }

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: preparation.width - 48
        spacing: 10

        Text {
            objectName: "preparationTitle"
            Layout.fillWidth: true
            text: qsTr("Preparing the library for search…")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodySize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        ProgressBar {
            id: bar
            objectName: "preparationProgress"
            Layout.fillWidth: true
            from: 0
            to: Math.max(1, preparation.total)
            value: preparation.done
            Accessible.name: qsTr("Preparing the library for search")
            Accessible.description: progressText.text
            background: Rectangle {
                implicitHeight: 6
                radius: 3
                color: Theme.separator
            }
            contentItem: Item {
                implicitHeight: 6
                Rectangle {
                    width: bar.visualPosition * parent.width
                    height: parent.height
                    radius: 3
                    color: Theme.accent
                }
            }
        }
        Text {
            id: progressText
            objectName: "preparationCount"
            Layout.fillWidth: true
            text: qsTr("%1 of %2 meetings").arg(preparation.count(preparation.done)).arg(preparation.count(preparation.total))
            textFormat: Text.PlainText
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
        }
    }
}
