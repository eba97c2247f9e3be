import QtQuick
import QtQuick.Layouts
import Kestu.Components

// Stands in for the transcript view: records its inputs and actions and lists the turns.
Item {
    objectName: "transcriptStandIn"
    property var meeting: null
    property var people: []
    property var models: null
    property bool isRetranscribing: false
    property bool isSelectingConfiguration: false
    property var retranscriptionProgress: 0
    property var transcriptionError: null
    property var seekAction: null
    property var selectModelAction: null
    property var selectLanguageAction: null
    property var retranscribeAction: null
    property var assignPersonToUnknownTurnAction: null
    property var assignPersonAction: null
    property var addPersonAndAssignAction: null
    property var addPersonAndAssignToUnknownTurnAction: null
    // Its own view state, which starts afresh each time the tab is shown.
    property bool isRetranscriptionConfirmationPresented: false

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10
        Text { text: "Transcript"; font.pixelSize: Theme.title2Size; font.weight: Font.DemiBold; color: Theme.text }
        Repeater {
            model: meeting ? meeting.turns : []
            delegate: Column {
                required property var modelData
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: modelData.speakerID === null || modelData.speakerID === undefined ? "Unknown Speaker" : "Speaker " + modelData.speakerID
                    font.pixelSize: Theme.calloutSize; font.weight: Font.DemiBold; color: Theme.secondaryText
                }
                Text { text: modelData.text; font.pixelSize: Theme.bodySize; color: Theme.text }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
