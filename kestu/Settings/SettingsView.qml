// The content of the settings window: a tab bar ("Transcription", "Summaries") over the two tabs.
// Choosing a tab loads that tab's view model; a new view starts on "Transcription" and loads it.
// A load already running is not cancelled: the view model's busy mark keeps a second one from
// starting.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Page {
    id: settings

    // The tabs, in order.
    enum SettingsCategory { Transcription, AI }

    property var viewModel
    property var aiViewModel
    property int selectedCategory: SettingsView.Transcription

    function loadSelectedCategory() {
        if (selectedCategory === SettingsView.AI) aiViewModel.load()
        else viewModel.load()
    }

    component SegmentButton: TabButton {
        id: segment
        property string symbol: ""
        width: implicitWidth
        implicitWidth: label.implicitWidth + 36
        implicitHeight: 30
        Accessible.name: text
        contentItem: Label {
            id: label
            text: segment.symbol + "  " + segment.text
            color: "#1d1d1f"
            font.weight: segment.checked ? Font.DemiBold : Font.Normal
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: height / 2
            color: segment.checked ? "#ffffff" : (segment.hovered ? "#ececf0" : "transparent")
            border.color: segment.checked ? "#d0d0d6" : "transparent"
        }
    }

    implicitWidth: 700
    implicitHeight: 600
    background: Rectangle { color: "#f2f2f5" }

    onSelectedCategoryChanged: loadSelectedCategory()
    Component.onCompleted: loadSelectedCategory()

    header: ToolBar {
        background: Rectangle {
            color: "#f2f2f5"
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: "#dcdce0"
            }
        }

        RowLayout {
            anchors.fill: parent
            Item { Layout.fillWidth: true }
            // A segmented capsule: the selected tab is raised. A local stand-in until the
            // shared segmented control replaces it.
            TabBar {
                id: tabs
                objectName: "settingsTabs"
                currentIndex: settings.selectedCategory === SettingsView.AI ? 1 : 0
                onCurrentIndexChanged: settings.selectedCategory = currentIndex === 1 ? SettingsView.AI : SettingsView.Transcription
                spacing: 2
                padding: 3
                Layout.topMargin: 10
                Layout.bottomMargin: 10
                background: Rectangle {
                    color: "#e2e2e7"
                    radius: height / 2
                }

                SegmentButton {
                    objectName: "transcriptionTab"
                    symbol: "\u223F"  // waveform
                    text: qsTr("Transcription")
                }
                SegmentButton {
                    objectName: "summariesTab"
                    symbol: "\u2261"  // text aligned left
                    text: qsTr("Summaries")
                }
            }
            Item { Layout.fillWidth: true }
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: tabs.currentIndex

        TranscriptionSettingsView {
            objectName: "transcriptionSettingsView"
            viewModel: settings.viewModel
        }
        SummarySettingsView {
            objectName: "summarySettingsView"
            viewModel: settings.aiViewModel
        }
    }
}
