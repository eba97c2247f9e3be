import QtQuick
import QtQml
import Kestu.Components

// The glass menu that chooses a transcription language among those `modelID` accepts:
// "Automatic" first, then by display name in `localeName`'s order, a checkmark on
// `selectedLanguageID`. Its label is the selected language's name, also when the model does not
// accept it (no item is checked then: the picker corrects nothing). It is disabled with
// `isDisabled` and when the model accepts exactly one language. A choice (the current one too)
// emits `select(languageID)`.
VMenu {
    id: picker

    // The language shown as chosen ("automatic", "en").
    property string selectedLanguageID
    // The raw name of the model whose languages are listed.
    property string modelID
    property bool isDisabled: false
    // The locale of the names and their order (an ICU name such as "en_US").
    property string localeName: Qt.locale().name

    signal select(string languageID)

    readonly property var languages: ModelHelper.languages(modelID, localeName)
    readonly property string selectedName: ModelHelper.languageDisplayName(selectedLanguageID, localeName)

    enabled: !isDisabled && ModelHelper.languageCount(modelID) !== 1
    Accessible.name: qsTr("Transcription language")
    label: Component {
        Text {
            objectName: "languageName"
            text: picker.selectedName
            textFormat: Text.PlainText
            color: Theme.text
            font: picker.font
            wrapMode: Text.NoWrap
        }
    }

    // A long list opens scrolled to the chosen language.
    Connections {
        target: picker.menu
        function onOpened() {
            const index = picker.languages.findIndex(language => language.id === picker.selectedLanguageID)
            if (index >= 0 && picker.menu.contentItem && picker.menu.contentItem.positionViewAtIndex)
                picker.menu.contentItem.positionViewAtIndex(index, ListView.Contain)
        }
    }

    Instantiator {
        model: picker.languages
        delegate: PickerMenuItem {
            required property var modelData
            objectName: "language:" + modelData.id
            text: modelData.name
            checkedMark: modelData.id === picker.selectedLanguageID
            enabled: !picker.isDisabled
            onTriggered: picker.select(modelData.id)
        }
        onObjectAdded: (index, object) => picker.menu.insertItem(index, object)
        onObjectRemoved: (index, object) => picker.menu.removeItem(object)
    }
}
