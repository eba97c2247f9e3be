#include "kestu/Workflow/StartMeetingUseCase.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/Locale.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Workflow/MeetingUpdates.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace kestu {

Meeting DefaultStartMeetingUseCase::execute(Date startedAt) {
    const TranscriptionModelID model = defaultTranscriptionModelStore->loadDefaultModel();
    const TranscriptionLanguageID language =
        model.resolveLanguageID(defaultTranscriptionLanguageStore->loadDefaultLanguage());
    const Meeting meeting({
        .id = MeetingID::random(),
        .title = defaultMeetingTitle(startedAt, Locale::current()),
        .startedAt = startedAt,
        .status = MeetingStatus::recording,
        .transcriptionModelID = model,
        .transcriptionLanguageID = language,
        .summaryModelSelection = defaultModelStore->loadDefaultSelection(),
    });
    const MeetingID id = meeting.id();

    workflow->beginRecording(id);
    const auto rollBack = [&] {
        try {
            repository->deleteMeeting(id);
        } catch (...) {
        }
        workflow->finish(id);
    };
    try {
        repository->saveMeeting(meeting);
        recorder->start(id, [self = *this, id](const std::string& reason) {
            self.handleRecordingInterruption(id, reason);
        });
    } catch (...) {
        rollBack();
        throw;
    }
    return meeting;
}

void DefaultStartMeetingUseCase::handleRecordingInterruption(const MeetingID& id, const std::string& reason) const {
    // Called on the recorder's capture thread, which must not wait for its own stop.
    try {
        std::thread([self = *this, id, reason] { self.finalizeInterruptedRecording(id, reason); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the interruption is dropped like any other failure on this path, and
        // the meeting records until the user stops it. Throwing into the capture thread would end
        // the application with the recording unfinished.
    }
}

void DefaultStartMeetingUseCase::finalizeInterruptedRecording(const MeetingID& id, const std::string& reason) const {
    // Nobody waits for this path: the library learns the outcome from the meetings list, and
    // after a failure the meeting is still recording, so the user can stop it. A meeting that could
    // not be saved (the disk that ended the recording is full, and the library is on it) is tried
    // again, less and less often, until it is saved, or something else ended it meanwhile (a stop,
    // which fails the same way until there is room): it then ends as interrupted, with the reason,
    // as soon as there is room again, instead of recording on in the list.
    auto pause = std::chrono::milliseconds(500);
    for (;;) {
        try {
            workflow->finalize(id, [&](const MeetingID& meetingID) { return stopInterruptedRecording(meetingID, reason); });
            return;
        } catch (const MeetingFailure& failure) {
            if (failure.kind() != MeetingFailure::Kind::storage) return;
        } catch (...) {
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10000));
    }
}

Meeting DefaultStartMeetingUseCase::stopInterruptedRecording(const MeetingID& id, const std::string& reason) const {
    std::optional<Meeting> stored = repository->fetchMeeting(id);
    if (!stored || stored->status() != MeetingStatus::recording) throw MeetingFailure::invalidState();
    Meeting meeting = std::move(*stored);
    std::optional<std::string> message;
    try {
        const MeetingRecordingResult result = recorder->stop(id);
        meeting = meeting.withRecordingAssetName(result.assetName).withDuration(result.duration);
    } catch (...) {
        message = reason + ". " + errorDescription(std::current_exception());
        meeting = withKeptRecording(meeting, *recorder);
    }
    meeting = meeting.withEndedAt(Date::now())
                  .withStatus(MeetingStatus::interrupted)
                  .withFailureMessage(message.value_or(reason));
    repository->saveMeeting(meeting);
    return meeting;
}

} // namespace kestu
