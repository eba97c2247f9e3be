import QtQuick
import QtQuick.Layouts
import Kestu.Components

// Stands in for the summary view: records its inputs and shows the overview.
Item {
    objectName: "summaryStandIn"
    property var meeting: null
    property var viewModel: null
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 8
        Text { text: "Summary"; font.pixelSize: Theme.title2Size; font.weight: Font.DemiBold; color: Theme.text }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: meeting && meeting.summary ? meeting.summary.overview : "No summary yet"
            color: Theme.text; font.pixelSize: Theme.bodySize
        }
        Item { Layout.fillHeight: true }
    }
}
