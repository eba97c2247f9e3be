/*
 * Holds the three use cases that change a meeting's stored choices. The two speech choices run
 * their body through asConfigurationChange, which claims the meeting in the workflow state, runs
 * the body, and releases the claim on the way out. Inside, reconfigurableMeeting loads the meeting
 * or throws, and a changed copy is saved. The summary choice takes no workflow claim: it only
 * needs the registry lookup to succeed and the meeting to exist.
 */
#include "kestu/Workflow/MeetingConfigurationUseCases.h"

#include "kestu/Model/MeetingFailure.h"
#include "kestu/Workflow/MeetingUpdates.h"

namespace kestu {

namespace {

// Runs `body` as a configuration change of the meeting: admitted by the workflow, and always
// ended, whether the body succeeds or fails.
template <class Body>
void asConfigurationChange(MeetingWorkflowState& workflow, const MeetingID& id, Body&& body) {
    // If beginning the change throws, the guard below is never built, so the end is never called
    // and the body never runs.
    workflow.beginSelectingTranscriptionConfiguration(id);
    // Built only after the begin succeeded, so the end pairs with a begin that actually happened,
    // including when the body throws.
    const EndOnExit end([&] { workflow.endSelectingTranscriptionConfiguration(id); });
    body();
}

Meeting reconfigurableMeeting(MeetingRepository& repository, const MeetingID& id) {
    std::optional<Meeting> meeting = repository.fetchMeeting(id);
    // A missing meeting, one with no recording to transcribe again, and one still recording or
    // processing all fail alike with invalidState.
    if (!meeting || !meeting->recordingAssetName() || meeting->status().isInProgress()) {
        throw MeetingFailure::invalidState();
    }
    return std::move(*meeting);
}

} // namespace

void DefaultSelectMeetingTranscriptionModelUseCase::execute(const MeetingID& id, TranscriptionModelID model) {
    asConfigurationChange(*workflow, id, [&] {
        // The model is checked before the meeting is read, so an unusable model fails without
        // touching the repository.
        modelManager->validateModel(model);
        const Meeting meeting = reconfigurableMeeting(*repository, id);
        // The language is resolved from the meeting's current one, so a language the new model
        // also accepts is kept.
        repository->saveMeeting(meeting.withTranscriptionModelID(model).withTranscriptionLanguageID(
            model.resolveLanguageID(meeting.transcriptionLanguageID())));
    });
}

void DefaultSelectMeetingTranscriptionLanguageUseCase::execute(const MeetingID& id,
                                                               const TranscriptionLanguageID& language) {
    asConfigurationChange(*workflow, id, [&] {
        const Meeting meeting = reconfigurableMeeting(*repository, id);
        if (!meeting.transcriptionModelID().supportedLanguageIDs().contains(language)) {
            throw MeetingFailure::invalidState();
        }
        repository->saveMeeting(meeting.withTranscriptionLanguageID(language));
    });
}

void DefaultSelectMeetingSummaryModelUseCase::execute(const MeetingID& id, const AIModelSelection& selection) {
    // Only a failure counts: the descriptor itself is not examined.
    registry->model(selection.providerID, selection.modelID);
    const std::optional<Meeting> meeting = repository->fetchMeeting(id);
    if (!meeting) throw MeetingFailure::invalidState();
    repository->saveMeeting(meeting->withSummaryModelSelection(selection));
}

} // namespace kestu
