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
    // which fails the same way until there is room). Meanwhile the list shows it as it ended, and
    // that it waits for space, instead of recording on; the save keeps the time it ended.
    std::optional<Meeting> ended;
    auto pause = std::chrono::milliseconds(250);
    for (;;) {
        try {
            workflow->finalize(id, [&](const MeetingID& meetingID) {
                return stopInterruptedRecording(meetingID, reason, ended);
            });
            break;
        } catch (const MeetingFailure& failure) {
            if (failure.kind() != MeetingFailure::Kind::storage) break;
            if (ended && unsaved) unsaved->keep(shownUntilSaved(*ended, failure));
        } catch (...) {
            break;
        }
        std::this_thread::sleep_for(pause);
        // A failing save costs a moment; waiting long would leave the workflow busy (and a new
        // meeting refused) well after space was freed.
        pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
    if (unsaved) unsaved->forget(id);
}

Meeting DefaultStartMeetingUseCase::stopInterruptedRecording(const MeetingID& id, const std::string& reason,
                                                             std::optional<Meeting>& ended) const {
    std::optional<Meeting> stored = repository->fetchMeeting(id);
    if (!stored || stored->status() != MeetingStatus::recording) throw MeetingFailure::invalidState();
    if (!ended) {
        Meeting meeting = std::move(*stored);
        std::optional<std::string> message;
        try {
            const MeetingRecordingResult result = recorder->stop(id);
            meeting = meeting.withRecordingAssetName(result.assetName).withDuration(result.duration);
        } catch (...) {
            message = interruptedRecordingMessage(reason, std::current_exception(), recorder->keptRecording(id));
            meeting = withKeptRecording(meeting, *recorder);
        }
        ended = meeting.withEndedAt(Date::now())
                    .withStatus(MeetingStatus::interrupted)
                    .withFailureMessage(message.value_or(reason));
    }
    repository->saveMeeting(*ended);
    return *ended;
}

Meeting DefaultStartMeetingUseCase::shownUntilSaved(const Meeting& ended, const MeetingFailure& saveFailure) {
    // No retry is offered before the meeting is saved: its transcript could not be stored either.
    return ended.withRecordingAssetName(std::nullopt)
        .withFailureMessage(ended.failureMessage().value_or("") + ". " + saveFailure.description() + ". " +
                            waitingForSpaceMessage);
}

} // namespace kestu
