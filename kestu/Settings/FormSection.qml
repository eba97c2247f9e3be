// One section of a grouped form: an optional header line (with room for trailing items), a
// rounded group holding the content, and an optional footer text.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components

ColumnLayout {
    id: section

    property string header: ""
    property string footer: ""
    // Items placed at the trailing end of the header line.
    property alias headerAccessory: accessory.data
    default property alias content: body.data


    Layout.fillWidth: true
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        visible: section.header !== "" || accessory.children.length > 0

        Label {
            objectName: "sectionHeader"
            text: section.header
            font.weight: Font.DemiBold
            color: Theme.text
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
        RowLayout {
            id: accessory
        }
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 24
        radius: 10
        color: Theme.isDark ? Qt.rgba(1, 1, 1, 0.06) : Theme.white
        border.color: Theme.separator

        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
        }
    }

    Label {
        objectName: "sectionFooter"
        visible: section.footer !== ""
        text: section.footer
        color: Theme.secondaryText
        font.pixelSize: Theme.calloutSize
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
    }
}
