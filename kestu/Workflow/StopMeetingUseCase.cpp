#include "kestu/Workflow/StopMeetingUseCase.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Workflow/MeetingUpdates.h"

namespace kestu {

Meeting DefaultStopMeetingUseCase::execute(const TranscriptionProgressHandler& progress) {
    auto [meeting, ranFinalization] =
        workflow->finalize(std::nullopt, [self = *this](const MeetingID& id) { return self.finalizeRecording(id); });
    // A joined stop, or a recording that failed to stop, has nothing more to do here: the caller
    // that ran the finalisation owns the transcription.
    if (!ranFinalization || meeting.status() != MeetingStatus::processing) return meeting;

    // From here this call owns the transcription, and releases the workflow however it ends.
    const MeetingID id = meeting.id();
    const EndOnExit finish([&] { workflow->finish(id); });
    Transcript transcript;
    try {
        transcript = transcriber->transcribe(meeting, progress);
    } catch (...) {
        const MeetingFailure failure = transcriptionFailure(std::current_exception());
        tryUpdateStoredMeeting(*repository, id,
                               [&](const Meeting& stored) { return markedFailed(stored, failure.description()); });
        throw failure;
    }

    // The transcription took minutes: write it into the meeting as stored now, keeping a rename
    // made meanwhile.
    const auto transcribed = [&](const Meeting& stored) {
        return withNewTranscript(stored, transcript, meeting.transcriptionModelID(), meeting.transcriptionLanguageID());
    };
    try {
        return updateStoredMeeting(*repository, id, transcribed);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        tryUpdateStoredMeeting(*repository, id, [&](const Meeting& stored) {
            return markedFailed(transcribed(stored), errorDescription(error));
        });
        throw;
    }
}

Meeting DefaultStopMeetingUseCase::finalizeRecording(const MeetingID& id) const {
    std::optional<Meeting> stored = repository->fetchMeeting(id);
    if (!stored || stored->status() != MeetingStatus::recording) throw MeetingFailure::invalidState();
    Meeting meeting = stored->withEndedAt(Date::now());
    try {
        const MeetingRecordingResult result = recorder->stop(id);
        meeting = meeting.withDuration(result.duration)
                      .withRecordingAssetName(result.assetName)
                      .withStatus(MeetingStatus::processing)
                      .withFailureMessage(std::nullopt);
    } catch (...) {
        meeting = withKeptRecording(markedFailed(meeting, errorDescription(std::current_exception())), *recorder);
    }
    repository->saveMeeting(meeting);
    return meeting;
}

} // namespace kestu
