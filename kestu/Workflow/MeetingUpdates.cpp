/*
 * Implements the shared meeting-writing steps. updateStoredMeeting re-reads the stored meeting,
 * applies the caller's change to that copy and saves it. withNewTranscript, markedFailed and
 * withKeptRecording only build changed copies, which callers can pass as that change. The two
 * failure helpers rethrow a captured exception_ptr so they can inspect it as a MeetingFailure, and
 * fall back to its generic description for any other error.
 */
#include "kestu/Workflow/MeetingUpdates.h"

#include "kestu/Audio/MeetingRecording.h"
#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/TextExports.h"

namespace kestu {

Meeting updateStoredMeeting(MeetingRepository& repository, const MeetingID& id,
                            const std::function<Meeting(const Meeting&)>& change) {
    const std::optional<Meeting> stored = repository.fetchMeeting(id);
    if (!stored) throw MeetingFailure::invalidState();
    // If `change` throws, nothing is saved and the error reaches the caller unchanged.
    Meeting updated = change(*stored);
    repository.saveMeeting(updated);
    return updated;
}

void tryUpdateStoredMeeting(MeetingRepository& repository, const MeetingID& id,
                            const std::function<Meeting(const Meeting&)>& change) noexcept {
    // The catch-all also drops errors thrown by `change` itself, so this can run inside a caller's
    // own catch block without raising a second exception.
    try {
        updateStoredMeeting(repository, id, change);
    } catch (...) {
    }
}

Meeting withNewTranscript(const Meeting& meeting, Transcript transcript, TranscriptionModelID model,
                          const TranscriptionLanguageID& language) {
    return meeting.withTranscript(std::move(transcript))
        .withTranscriptModelID(model)
        .withTranscriptLanguageID(language)
        .withSummary(std::nullopt)
        .withStatus(MeetingStatus::completed)
        .withFailureMessage(std::nullopt);
}

Meeting markedFailed(const Meeting& meeting, const std::string& message) {
    return meeting.withStatus(MeetingStatus::failed).withFailureMessage(message);
}

Meeting withKeptRecording(const Meeting& meeting, MeetingRecording& recorder) {
    // The asset name and the duration come from the same kept result, so they always describe the
    // same audio.
    const std::optional<MeetingRecordingResult> kept = recorder.keptRecording(meeting.id());
    if (!kept) return meeting;
    return meeting.withDuration(kept->duration).withRecordingAssetName(kept->assetName);
}

std::string interruptedRecordingMessage(const std::string& reason, const std::exception_ptr& stopError,
                                        const std::optional<MeetingRecordingResult>& kept) {
    // A generic description to start with, so a stop error that is not a MeetingFailure still gets
    // its text into the message.
    std::string stopText = errorDescription(stopError);
    std::optional<DiskWriteError> diskError;
    try {
        std::rethrow_exception(stopError);
    } catch (const MeetingFailure& failure) {
        if (kept && failure.kind() == MeetingFailure::Kind::recording) stopText = failure.text();
        diskError = failure.diskWriteError();
    } catch (...) {
    }
    std::string message = reason;
    // For example, with audio kept, reason "Write failed: disk full" and stopText "disk full", the
    // reason already ends with the stop text, so nothing is added. Without kept audio, the stop
    // text is always added.
    if (!kept || (!stopText.empty() && !reason.ends_with(stopText))) message += ". " + stopText;
    // The codes above tell a support request what failed; the user learns why in plain words.
    if (diskError) message += std::string(". ") + explanation(*diskError);
    // This clause always comes last, after any disk explanation.
    if (kept) message += ". The recording up to " + formatClockDuration(kept->duration) + " was kept";
    return message;
}

MeetingFailure transcriptionFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MeetingFailure& failure) {
        return failure;
    } catch (...) {
        return MeetingFailure::transcription(errorDescription(error));
    }
}

} // namespace kestu
