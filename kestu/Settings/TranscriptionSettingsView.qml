// The "Transcription" tab: the defaults for new meetings (speech model and language), then one
// section per model family with a row per speech model. Drawn from the view model alone; the
// settings window runs the load.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components
import Kestu.Settings

ScrollView {
    id: view

    property var viewModel

    // The languages the default model accepts, "automatic" first, then by display name in the
    // process's locale: [{id, name}].
    readonly property var availableLanguages: ModelHelper.languages(view.viewModel.selectedModelID, "")
    readonly property color secondaryColor: Theme.secondaryText
    readonly property color failureColor: Theme.red

    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: view.availableWidth
        spacing: 20

        Item { implicitHeight: 4 }

        FormSection {
            objectName: "loadingSection"
            visible: !view.viewModel.hasLoaded
            Layout.leftMargin: 20
            Layout.rightMargin: 20

            RowLayout {
                spacing: 8
                BusyIndicator {
                    running: visible
                    implicitWidth: 20
                    implicitHeight: 20
                    Accessible.name: qsTr("Loading models…")
                }
                Label {
                    text: qsTr("Loading models…")
                }
            }
        }

        FormSection {
            objectName: "defaultsSection"
            visible: view.viewModel.hasLoaded
            header: qsTr("Defaults")
            footer: qsTr("Defaults apply to new meetings.")
            Layout.leftMargin: 20
            Layout.rightMargin: 20

            RowLayout {
                Layout.fillWidth: true
                Label {
                    text: qsTr("Default model")
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "defaultModelName"
                    text: {
                        const entry = ModelHelper.descriptor(view.viewModel.selectedModelID)
                        return entry ? entry.name : "No model selected"
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Label {
                    text: qsTr("Default language")
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "singleLanguage"
                    visible: view.availableLanguages.length === 1
                    text: visible ? view.availableLanguages[0].name : ""
                    color: view.secondaryColor
                }
                ComboBox {
                    id: languagePicker
                    objectName: "languagePicker"
                    visible: view.availableLanguages.length > 1
                    enabled: !view.viewModel.isBusy
                    model: view.availableLanguages
                    textRole: "name"
                    valueRole: "id"
                    implicitWidth: 220
                    Accessible.name: qsTr("Default language")

                    // The list in the look of Kestu's menus: the item under the pointer or the
                    // keyboard on the accent's light tint, in the text colour.
                    delegate: ItemDelegate {
                        id: languageItem
                        required property var modelData
                        required property int index
                        objectName: "languageItem:" + modelData.id
                        width: ListView.view ? ListView.view.width : implicitWidth
                        highlighted: languagePicker.highlightedIndex === index
                        hoverEnabled: languagePicker.hoverEnabled
                        leftPadding: 12
                        rightPadding: 12
                        topPadding: 6
                        bottomPadding: 6
                        contentItem: Text {
                            objectName: "languageItemText"
                            text: languageItem.modelData.name
                            textFormat: Text.PlainText
                            color: Theme.text
                            font.pixelSize: Theme.bodySize
                            font.weight: languagePicker.currentIndex === languageItem.index ? Font.DemiBold : Font.Normal
                            elide: Text.ElideRight
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            objectName: "languageItemBackground"
                            anchors.fill: parent
                            anchors.leftMargin: 4
                            anchors.rightMargin: 4
                            radius: 5
                            color: languageItem.highlighted || languageItem.hovered
                                   ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.18) : "transparent"
                        }
                    }
                    popup.padding: 4
                    popup.background: Rectangle {
                        radius: 8
                        color: Theme.menuBackground
                        border.width: 1
                        border.color: Theme.separator
                    }

                    function shownIndex() {
                        for (let i = 0; i < view.availableLanguages.length; ++i) {
                            if (view.availableLanguages[i].id === view.viewModel.selectedLanguageID) return i
                        }
                        return -1
                    }
                    currentIndex: shownIndex()
                    // Choosing only asks for the change: the value shown follows the view model.
                    onActivated: index => {
                        view.viewModel.selectDefaultLanguage(view.availableLanguages[index].id)
                        currentIndex = Qt.binding(shownIndex)
                    }
                }
            }

            RowLayout {
                objectName: "savingLanguage"
                visible: view.viewModel.isSelectingLanguage
                spacing: 8
                BusyIndicator {
                    running: visible
                    implicitWidth: 20
                    implicitHeight: 20
                }
                Label {
                    text: qsTr("Saving language…")
                }
            }

            Label {
                objectName: "languageError"
                visible: view.viewModel.languageError !== undefined
                text: view.viewModel.languageError ?? ""
                color: view.failureColor
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        Repeater {
            model: view.viewModel.hasLoaded ? ["parakeet", "whisper"] : []

            FormSection {
                id: familySection
                readonly property string family: modelData
                objectName: "familySection_" + family
                header: family === "parakeet" ? "Parakeet" : "Whisper"
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                Repeater {
                    model: ModelHelper.modelsInFamily(familySection.family)

                    TranscriptionSettingsModelRow {
                        descriptor: modelData
                        viewModel: view.viewModel
                        Layout.fillWidth: true
                    }
                }
            }
        }

        Item { implicitHeight: 8 }
    }
}
