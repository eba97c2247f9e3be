import QtQuick
import Kestu.Components

// Stands in for the sidebar row: records its inputs and draws the title and status.
Column {
    property var meeting: null
    property bool isSelected: false
    padding: 8
    spacing: 2
    Text { text: meeting ? meeting.title : ""; font.pixelSize: Theme.bodySize; font.weight: Font.Medium; color: Theme.text }
    Text {
        text: meeting ? (meeting.status === "completed" ? "Completed" : meeting.status) : ""
        font.pixelSize: Theme.calloutSize; color: Theme.secondaryText
    }
}
