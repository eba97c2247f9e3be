// The content of the settings window: a tab bar ("Transcription", "Summaries") over the two tabs.
// Choosing a tab loads that tab's view model; a new view starts on "Transcription" and loads it.
// A load already running is not cancelled: the view model's busy mark keeps a second one from
// starting.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Page {
    id: settings

    property var viewModel
    property var aiViewModel
    // "transcription" or "ai".
    property string selectedCategory: "transcription"

    function loadSelectedCategory() {
        if (selectedCategory === "ai") aiViewModel.load()
        else viewModel.load()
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
            TabBar {
                id: tabs
                objectName: "settingsTabs"
                currentIndex: settings.selectedCategory === "ai" ? 1 : 0
                onCurrentIndexChanged: settings.selectedCategory = currentIndex === 1 ? "ai" : "transcription"
                Layout.topMargin: 8
                Layout.bottomMargin: 8

                TabButton {
                    objectName: "transcriptionTab"
                    text: "\u223F  " + qsTr("Transcription")  // waveform
                    width: implicitWidth + 24
                    Accessible.name: qsTr("Transcription")
                }
                TabButton {
                    objectName: "summariesTab"
                    text: "\u2261  " + qsTr("Summaries")  // text, aligned left
                    width: implicitWidth + 24
                    Accessible.name: qsTr("Summaries")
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
