// The content of the settings window: a tab picker ("Transcription", "Summaries") over the two
// tabs. Choosing a tab loads that tab's view model; a new view starts on "Transcription" and loads
// it. A load already running is not cancelled: the view model's busy mark keeps a second one from
// starting.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components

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

    implicitWidth: 700
    implicitHeight: 600
    font.pixelSize: Theme.bodySize
    background: Rectangle { color: Theme.window }

    onSelectedCategoryChanged: loadSelectedCategory()
    Component.onCompleted: loadSelectedCategory()

    // Both tabs scroll: a Tab stop below or above what shows is brought into sight.
    FocusScroller {}

    header: Rectangle {
        implicitHeight: tabs.implicitHeight + 20
        color: Theme.window

        SegmentedPicker {
            id: tabs
            objectName: "settingsTabs"
            anchors.centerIn: parent
            options: [{ value: SettingsView.Transcription, text: qsTr("Transcription"), symbol: "waveform" },
                      { value: SettingsView.AI, text: qsTr("Summaries"), symbol: "text.alignleft" }]
            currentValue: settings.selectedCategory
            onActivated: value => settings.selectedCategory = value
        }

        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.separator
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: settings.selectedCategory === SettingsView.AI ? 1 : 0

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
