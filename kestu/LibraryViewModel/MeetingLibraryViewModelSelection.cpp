// Selection, rename and delete. Refreshing the selection sets the selected meeting's title,
// recording clock and audio up afresh: the windows ask for it after they change the selection,
// and the view model's own work does so whenever it moves the selection. A recording that does not
// open then is not an error yet: the user hears of it on pressing Play. A failed rename puts the
// stored title back; a deleted meeting leaves the list at once and the first meeting left is
// selected.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include "kestu/LibraryViewModel/MeetingLibraryViewModelWork.h"
#include "kestu/Model/FailureWrapping.h"

#include <unordered_set>

namespace kestu {

void MeetingLibraryViewModel::refreshSelection() {
    cancelRecordingTimer();
    playback_->stopReading();
    setTranscriptionProgress(std::nullopt);
    const std::optional<Meeting> meeting = selectedMeeting();
    setRenameTitle(meeting ? meeting->title() : std::string());
    if (!meeting) {
        setRecordingElapsed(0);
    } else if (meeting->status() != MeetingStatus::recording) {
        setRecordingElapsed(meeting->duration());
    } else {
        setRecordingElapsed(clock_->now().timeIntervalSince(meeting->startedAt()));
    }
    if (meeting && meeting->recordingAssetName() && meeting->status() != MeetingStatus::recording) {
        try {
            playback_->load(*meeting);
        } catch (...) {
            // Told when the user plays it (togglePlayback): a library whose files are gone would
            // otherwise greet every start, and every selection, with an alert nobody asked for.
        }
    } else {
        playback_->clear();
    }
    updateRecordingTimer();
}

void MeetingLibraryViewModel::togglePlayback() {
    try {
        playback_->toggle();
    } catch (...) {
        setErrorMessage(errorDescription(std::current_exception()));
    }
}

// --- Rename and delete ---------------------------------------------------------------------------

PendingOperation* MeetingLibraryViewModel::renameSelectedMeeting() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    if (!id) return refuse(operation);
    run([rename = dependencies_.renameMeeting, id = *id, title = renameTitle_] { rename->execute(id, title); },
        [operation] {
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            const std::optional<Meeting> meeting = selectedMeeting();
            setRenameTitle(meeting ? meeting->title() : std::string());
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::deleteSelectedMeeting() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    if (!id || summarizingMeetingIDs_.contains(*id)) return refuse(operation);
    playback_->clear();
    run([remove = dependencies_.deleteMeeting, id = *id] { remove->execute(id); },
        [this, id = *id, operation] {
            std::vector<Meeting> remaining = meetings_;
            std::erase_if(remaining, [&](const Meeting& meeting) { return meeting.id() == id; });
            // Removing a meeting keeps the list in step with the stream's.
            const bool followsStream = meetingsFollowStream_;
            std::unordered_set<MeetingID> changed = locallyChanged_;
            setMeetings(std::move(remaining));
            meetingsFollowStream_ = followsStream;
            locallyChanged_ = std::move(changed);
            setSelectedMeetingID(std::nullopt);
            setSelectedMeetingID(meetings_.empty() ? std::nullopt : std::optional(meetings_.front().id()));
            refreshSelection();
            record("meeting_deleted");
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            if (operation) operation->fail(error);
        });
    return operation;
}

} // namespace kestu
