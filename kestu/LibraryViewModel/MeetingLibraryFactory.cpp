// Before any Qt header: see MeetingLibraryFactory.h.
#include "kestu/Workflow/ServiceBundles.h"

#include "kestu/LibraryViewModel/MeetingLibraryFactory.h"

namespace kestu {

// Builds every view-model dependency over one repository and one workflow state. The use cases
// that recover, start, stop, retry, retranscribe, delete, select transcription settings or
// generate summaries all get the same workflow pointer. Rename, load, summary-model selection and
// the audio use cases do not get it. The people operations are lambdas, not use-case objects.
MeetingLibraryViewModel::Dependencies MeetingLibraryFactory::makeDependencies(
    const MeetingServices& meetings, const TranscriptionServices& transcription, const AIServices& ai,
    const std::shared_ptr<MeetingWorkflowState>& workflow) {
    // Copied once so every lambda and use case below shares this one repository pointer. Each
    // lambda captures it by value and keeps the repository alive while the lambda lives.
    const std::shared_ptr<MeetingRepository> repository = meetings.repository;
    // A recording ended by a full disk that also holds the library: the list shows it as it ended
    // until it can be saved.
    const auto unsaved = std::make_shared<UnsavedMeetings>();
    // The designated initializers must follow the member order of Dependencies, as C++20 requires.
    // The single unsaved instance goes to exactly two use cases, observeMeetings and startMeeting,
    // so both work on the same object.
    MeetingLibraryViewModel::Dependencies dependencies{
        // Recovery may run again after a failed first load, while this process records: the
        // workflow tells it which meeting is under way.
        .recoverInterruptedMeetings =
            std::make_shared<DefaultRecoverInterruptedMeetingsUseCase>(repository, meetings.assets, workflow),
        .observeMeetings = std::make_shared<DefaultObserveMeetingsUseCase>(repository, unsaved),
        .observePeople =
            [repository](MeetingRepository::PeopleHandler onPeople, MeetingRepository::FailureHandler onFailure) {
                // Moves both handlers into the repository and returns whatever observePeople
                // returns, unchanged.
                return repository->observePeople(std::move(onPeople), std::move(onFailure));
            },
        .addPerson = [repository](const std::string& fullName) { return repository->addPerson(fullName); },
        .renamePerson = [repository](const PersonID& id,
                                     const std::string& fullName) { return repository->renamePerson(id, fullName); },
        .deletePerson = [repository](const PersonID& id) { repository->deletePerson(id); },
        .assignPersonToUnknownTurn =
            [repository](const MeetingID& meetingID, const UUID& turnID, const PersonID& personID) {
                // Assigns a person to one turn of the meeting, identified by turn UUID rather than
                // by speaker.
                return repository->assignPersonToUnknownTurn(meetingID, turnID, personID);
            },
        .assignPerson =
            [repository](const MeetingID& meetingID, SpeakerID speakerID, const std::optional<PersonID>& personID) {
                // A nullopt personID is passed through as is; the repository gives it its meaning.
                return repository->assignPerson(meetingID, speakerID, personID);
            },
        .addPersonAndAssign =
            [repository](const std::string& fullName, const MeetingID& meetingID, SpeakerID speakerID) {
                // The lambda takes the name first but the repository takes it last; this argument
                // reordering is the only adaptation between the two signatures.
                return repository->addPersonAndAssign(meetingID, speakerID, fullName);
            },
        .addPersonAndAssignToUnknownTurn =
            [repository](const std::string& fullName, const MeetingID& meetingID, const UUID& turnID) {
                // The same name-last reordering as above, for the turn-based variant.
                return repository->addPersonAndAssignToUnknownTurn(meetingID, turnID, fullName);
            },
        .startMeeting = std::make_shared<DefaultStartMeetingUseCase>(
            repository, meetings.recorder, ai.defaultModelStore, transcription.defaultModelStore,
            transcription.defaultLanguageStore, workflow, unsaved),
        .stopMeeting =
            std::make_shared<DefaultStopMeetingUseCase>(repository, meetings.recorder, meetings.transcriber, workflow),
        .retryTranscription = std::make_shared<DefaultRetryMeetingTranscriptionUseCase>(
            repository, meetings.assets, meetings.transcriber, workflow),
        .retranscribe = std::make_shared<DefaultRetranscribeMeetingUseCase>(repository, meetings.assets,
                                                                            meetings.transcriber, workflow),
        .loadTranscriptionModels = std::make_shared<DefaultLoadTranscriptionModelsUseCase>(transcription.modelManager),
        .selectTranscriptionModel = std::make_shared<DefaultSelectMeetingTranscriptionModelUseCase>(
            repository, transcription.modelManager, workflow),
        .selectTranscriptionLanguage =
            std::make_shared<DefaultSelectMeetingTranscriptionLanguageUseCase>(repository, workflow),
        .renameMeeting = std::make_shared<DefaultRenameMeetingUseCase>(repository),
        .deleteMeeting = std::make_shared<DefaultDeleteMeetingUseCase>(repository, meetings.assets, workflow),
        .loadAIModels = std::make_shared<DefaultLoadAIModelsUseCase>(ai.registry, ai.defaultModelStore),
        .selectSummaryModel = std::make_shared<DefaultSelectMeetingSummaryModelUseCase>(repository, ai.registry),
        .generateSummary = std::make_shared<DefaultGenerateMeetingSummaryUseCase>(
            repository, ai.summaryGenerator, ai.registry, ai.defaultModelStore, workflow),
        .loadAudio = std::make_shared<DefaultLoadMeetingAudioUseCase>(meetings.audioPlayer),
        .togglePlayback = std::make_shared<DefaultToggleMeetingAudioPlaybackUseCase>(meetings.audioPlayer),
        .seekAudio = std::make_shared<DefaultSeekMeetingAudioUseCase>(meetings.audioPlayer),
        .readPlayback = std::make_shared<DefaultReadMeetingAudioPlaybackUseCase>(meetings.audioPlayer),
        .clearAudio = std::make_shared<DefaultClearMeetingAudioUseCase>(meetings.audioPlayer),
    };
    return dependencies;
}

// workflow_ is declared before viewModel_, so it is built first and makeDependencies receives a
// live pointer. Swapping the two members would hand every use case an empty shared_ptr. A null
// clock or analytics is passed on as null, and the view model substitutes its own.
MeetingLibraryFactory::MeetingLibraryFactory(const MeetingServices& meetings, const TranscriptionServices& transcription,
                                             const AIServices& ai, std::shared_ptr<LibraryClock> clock,
                                             std::shared_ptr<AnalyticsCapturing> analytics)
    : workflow_(std::make_shared<MeetingWorkflowState>()),
      viewModel_(std::make_unique<MeetingLibraryViewModel>(makeDependencies(meetings, transcription, ai, workflow_),
                                                           std::move(clock), std::move(analytics))) {}

} // namespace kestu
