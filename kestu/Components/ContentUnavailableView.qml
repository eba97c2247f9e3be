import QtQuick
import QtQuick.Layouts
import Kestu.Components

// The presentation of an empty or failed state: a large glyph, a title, a description and an
// optional row of actions, centred in the space it is given. `actions` are its children.
//
//     ContentUnavailableView { symbol: "exclamationmark.triangle"; title: qsTr("…"); description: "…"
//         VButton { title: "Retry"; action: … } }
//
// `searchText` set (and `search` true) gives the standard view of a search without results.
Item {
    id: view

    property string symbol
    property string title
    property string description
    property int titleSize: Theme.title2Size
    // The standard no-results view of a search for `searchText`.
    property bool search: false
    property string searchText
    default property alias actions: actionRow.data
    readonly property alias titleItem: titleText
    readonly property alias descriptionItem: descriptionText

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(implicitWidth, Math.max(0, view.width - 32))
        spacing: 8

        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: view.search ? "magnifyingglass" : view.symbol
            size: 40
            color: Theme.secondaryText
        }
        Text {
            id: titleText
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Math.max(0, view.width - 32)
            text: view.search ? qsTr("No Results for “%1”").arg(view.searchText) : view.title
            font.pixelSize: view.titleSize
            font.weight: Font.DemiBold
            color: Theme.text
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
        }
        Text {
            id: descriptionText
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Math.min(420, Math.max(0, view.width - 32))
            visible: text.length > 0
            text: view.search ? qsTr("Check the spelling or try a new search.") : view.description
            font.pixelSize: Theme.bodySize
            color: Theme.secondaryText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
        }
        RowLayout {
            id: actionRow
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            spacing: 10
            visible: children.length > 0
        }
    }
}
