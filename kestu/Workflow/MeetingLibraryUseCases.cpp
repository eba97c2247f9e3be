#include "kestu/Workflow/MeetingLibraryUseCases.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/UnicodeText.h"

#include <mutex>

namespace kestu {

LiveListSubscription DefaultObserveMeetingsUseCase::execute(MeetingRepository::MeetingsHandler onMeetings,
                                                            MeetingRepository::FailureHandler onFailure) {
    if (!unsaved) return repository->observeMeetings(std::move(onMeetings), std::move(onFailure));
    // Lists come from the repository's thread and from whoever changes the unsaved meetings: one
    // at a time, in the repository's order, and none once the subscription ended. The lock is
    // recursive because a handler may end its own subscription.
    struct Deliveries {
        std::recursive_mutex mutex;
        MeetingRepository::MeetingsHandler handler;
        std::optional<std::vector<Meeting>> stored;
        bool ended = false;
    };
    auto deliveries = std::make_shared<Deliveries>();
    deliveries->handler = std::move(onMeetings);
    const auto deliver = [deliveries, unsaved = unsaved](std::optional<std::vector<Meeting>> fresh) {
        std::lock_guard lock(deliveries->mutex);
        if (deliveries->ended) return;
        if (fresh) deliveries->stored = std::move(fresh);
        if (deliveries->stored) deliveries->handler(unsaved->shownOver(*deliveries->stored));
    };
    const auto end = [deliveries] {
        std::lock_guard lock(deliveries->mutex);
        deliveries->ended = true;
    };
    std::shared_ptr<void> listening = unsaved->onChange([deliver] { deliver(std::nullopt); });
    auto stored = std::make_shared<LiveListSubscription>(repository->observeMeetings(
        [deliver](const std::vector<Meeting>& meetings) { deliver(meetings); },
        [end, onFailure = std::move(onFailure)](const MeetingFailure& failure) {
            end();
            onFailure(failure);
        }));
    return LiveListSubscription([end, stored, listening]() mutable {
        end();
        listening.reset();
        stored->cancel();
    });
}

void DefaultRecoverInterruptedMeetingsUseCase::execute() {
    for (const Meeting& meeting : repository->fetchInterruptedMeetings()) {
        if (workflow) {
            const auto operation = workflow->operation();
            if (operation && operation->meetingID == meeting.id()) continue;
        }
        // Such a meeting is never stopped again, and only a stop would remove the half-written
        // copy that a process killed while finishing the recording left behind.
        assets->removeLeftoversOfInterruptedRecording(meeting.id());
        const bool recordingKept = assets->recordingExists(meeting.id());
        Meeting recovered = meeting.withStatus(MeetingStatus::interrupted)
                                .withFailureMessage(recordingKept ? recordingKeptMessage : recordingLostMessage);
        // A meeting whose process died while recording has no recording name, yet its file keeps
        // the audio up to the last fragment written: name it so that it plays and can be
        // transcribed again.
        if (recordingKept && !meeting.recordingAssetName()) {
            if (const auto recording = assets->readableRecording(meeting.id())) {
                recovered = recovered.withRecordingAssetName(recording->assetName).withDuration(recording->duration);
            }
        }
        // The repository already reports its failures as MeetingFailure; wrapping those again
        // would repeat the "could not be saved" prefix.
        wrapErrors(MeetingFailure::storage, [&] { repository->saveMeeting(recovered); });
    }
}

void DefaultRenameMeetingUseCase::execute(const MeetingID& id, const std::string& title) {
    std::optional<Meeting> meeting = repository->fetchMeeting(id);
    if (!meeting) throw MeetingFailure::invalidState();
    const std::string_view trimmed = trimmingWhitespaceAndNewlines(title);
    if (trimmed.empty()) throw MeetingFailure::invalidState();
    repository->saveMeeting(meeting->withTitle(std::string(trimmed)));
}

void DefaultDeleteMeetingUseCase::execute(const MeetingID& id) {
    if (workflow->isBusy(id)) throw MeetingFailure::invalidState();
    const std::optional<Meeting> meeting = repository->fetchMeeting(id);
    if (!meeting) {
        // Another process deleted it while this one still lists it. The row's delete, which finds
        // nothing, makes the lists catch up with what that process committed.
        try {
            repository->deleteMeeting(id);
        } catch (const MeetingFailure&) {
            // The list stays as it was; the meeting is gone all the same.
        }
        throw MeetingFailure::invalidState();
    }
    if (meeting->status().isInProgress()) throw MeetingFailure::invalidState();
    repository->deleteMeeting(id);
    assets->deleteAssets(id);
}

} // namespace kestu
