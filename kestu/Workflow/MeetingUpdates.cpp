#include "kestu/Workflow/MeetingUpdates.h"

#include "kestu/Audio/MeetingRecording.h"
#include "kestu/Model/FailureWrapping.h"

namespace kestu {

Meeting updateStoredMeeting(MeetingRepository& repository, const MeetingID& id,
                            const std::function<Meeting(const Meeting&)>& change) {
    const std::optional<Meeting> stored = repository.fetchMeeting(id);
    if (!stored) throw MeetingFailure::invalidState();
    Meeting updated = change(*stored);
    repository.saveMeeting(updated);
    return updated;
}

void tryUpdateStoredMeeting(MeetingRepository& repository, const MeetingID& id,
                            const std::function<Meeting(const Meeting&)>& change) noexcept {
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
    const std::optional<MeetingRecordingResult> kept = recorder.keptRecording(meeting.id());
    if (!kept) return meeting;
    return meeting.withDuration(kept->duration).withRecordingAssetName(kept->assetName);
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
