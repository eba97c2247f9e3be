import QtQuick
import QtQuick.Layouts
import Kestu.Components

// A failed or interrupted meeting: what went wrong and, while the recording is still there, the
// speech model and language pickers and "Retry Transcription".
ContentUnavailableView {
    id: view

    required property var meeting
    required property var viewModel
    // The retry: returns a PendingOperation (the button shows its progress).
    property var onRetryAction: null

    readonly property string meetingID: meeting ? meeting.id : ""
    readonly property bool isSelectingConfiguration: viewModel !== null && viewModel !== undefined
        && viewModel.selectingTranscriptionConfigurationMeetingIDs.indexOf(meetingID) >= 0
    readonly property bool isRetryable: meeting !== null && meeting !== undefined && meeting.canRetryTranscription
    readonly property string message: {
        const errors = viewModel ? viewModel.transcriptionErrors : ({})
        if (errors && errors[meetingID] !== undefined) return errors[meetingID]
        const stored = meeting ? meeting.failureMessage : null
        if (stored !== null && stored !== undefined) return stored
        return "The meeting could not be completed"
    }
    readonly property alias modelPicker: modelPicker
    readonly property alias languagePicker: languagePicker
    readonly property alias retryButton: retryButton

    symbol: "exclamationmark.triangle"
    title: meeting && meeting.status === "interrupted" ? qsTr("Meeting Interrupted") : qsTr("Transcription Failed")
    description: message

    TranscriptionModelPicker {
        id: modelPicker
        visible: view.isRetryable
        selectedModelID: view.meeting ? view.meeting.transcriptionModelID : ""
        models: view.viewModel ? view.viewModel.transcriptionModels : ({})
        isDisabled: view.isSelectingConfiguration
        disablesUnavailableModels: true
        showsManageModels: true
        help: "Choose a downloaded transcription model for this meeting"
        onSelect: (modelID) => view.viewModel.selectTranscriptionModel(modelID)
    }
    TranscriptionLanguagePicker {
        id: languagePicker
        visible: view.isRetryable
        selectedLanguageID: view.meeting ? view.meeting.transcriptionLanguageID : ""
        modelID: view.meeting ? view.meeting.transcriptionModelID : ""
        isDisabled: view.isSelectingConfiguration
        help: "Choose the transcription language"
        onSelect: (languageID) => view.viewModel.selectTranscriptionLanguage(languageID)
    }
    VButton {
        id: retryButton
        objectName: "retryTranscriptionButton"
        visible: view.isRetryable
        title: "Retry Transcription"
        enabled: !view.isSelectingConfiguration
        Layout.minimumWidth: implicitWidth
        action: function() { return view.onRetryAction ? view.onRetryAction() : null }
    }
}
