/*
 * Runs the retry and the retranscription of a meeting. Each execute takes the workflow's
 * transcribing slot for the meeting, releases it through EndOnExit however the run ends, and hands
 * off to a private method. That method checks the stored meeting and its recording, transcribes
 * through the file-local wrapper, then writes the result. Retry stores the meeting as processing
 * before transcribing and marks it failed on error. Retranscribe stores nothing until the new
 * transcript exists and the meeting is unchanged.
 */
#include "kestu/Workflow/TranscriptionRetryUseCases.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Workflow/MeetingUpdates.h"

namespace kestu {

namespace {

// Any error of the transcriber, whatever its type, leaves as the MeetingFailure that
// transcriptionFailure builds from it.
Transcript transcribe(MeetingTranscribing& transcriber, const Meeting& meeting,
                      const TranscriptionProgressHandler& progress) {
    try {
        return transcriber.transcribe(meeting, progress);
    } catch (...) {
        throw transcriptionFailure(std::current_exception());
    }
}

} // namespace

Meeting DefaultRetryMeetingTranscriptionUseCase::execute(const MeetingID& id,
                                                         const TranscriptionProgressHandler& progress) {
    // beginTranscribing runs before the guard exists, so if it throws, finish is not called for an
    // operation this call never began.
    workflow->beginTranscribing(id);
    const EndOnExit finish([&] { workflow->finish(id); });
    return retry(id, progress);
}

Meeting DefaultRetryMeetingTranscriptionUseCase::retry(const MeetingID& id,
                                                       const TranscriptionProgressHandler& progress) const {
    const std::optional<Meeting> stored = repository->fetchMeeting(id);
    // A missing meeting, a state that allows no retry and a missing recording all fail alike,
    // before anything is stored.
    if (!stored || !stored->canRetryTranscription() || !assets->recordingExists(id)) {
        throw MeetingFailure::invalidState();
    }
    // Saved before the long transcription, with the old failure text cleared; a failure below
    // writes a new text over it.
    const Meeting processing = stored->withStatus(MeetingStatus::processing).withFailureMessage(std::nullopt);
    repository->saveMeeting(processing);

    try {
        const Transcript transcript = transcribe(*transcriber, processing, progress);
        // The transcription took minutes: write it into the meeting as stored now, keeping a
        // rename or an assignment made meanwhile.
        return updateStoredMeeting(*repository, id, [&](const Meeting& current) {
            return withNewTranscript(current, transcript, processing.transcriptionModelID(),
                                     processing.transcriptionLanguageID());
        });
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Marks the meeting failed as it is stored now, with the caught error's text; that same
        // error is then rethrown.
        tryUpdateStoredMeeting(*repository, id,
                               [&](const Meeting& current) { return markedFailed(current, errorDescription(error)); });
        throw;
    }
}

Meeting DefaultRetranscribeMeetingUseCase::execute(const MeetingID& id,
                                                   const TranscriptionProgressHandler& progress) {
    workflow->beginTranscribing(id);
    const EndOnExit finish([&] { workflow->finish(id); });
    return retranscribe(id, progress);
}

Meeting DefaultRetranscribeMeetingUseCase::retranscribe(const MeetingID& id,
                                                        const TranscriptionProgressHandler& progress) const {
    const std::optional<Meeting> before = repository->fetchMeeting(id);
    if (!before || !before->canRetranscribe() || !assets->recordingExists(id)) throw MeetingFailure::invalidState();
    // Read before transcribing so the check after it can tell whether the model or language
    // changed meanwhile.
    const TranscriptionModelID model = before->transcriptionModelID();
    const TranscriptionLanguageID language = before->transcriptionLanguageID();

    const Transcript transcript = transcribe(*transcriber, *before, progress);

    // Stored only when the meeting is still the one this transcript was made for.
    const std::optional<Meeting> after = repository->fetchMeeting(id);
    // Model IDs are compared with != and language IDs by rawValue. A meeting that was deleted, is
    // no longer completed, or was given another model or language meanwhile drops the new
    // transcript with invalidState.
    if (!after || after->status() != MeetingStatus::completed || after->transcriptionModelID() != model ||
        after->transcriptionLanguageID().rawValue != language.rawValue) {
        throw MeetingFailure::invalidState();
    }
    // The old speakers mean nothing in the new transcript.
    const Meeting updated = withNewTranscript(*after, transcript, model, language).withSpeakerAssignments({});
    repository->saveMeeting(updated);
    return updated;
}

} // namespace kestu
