// Recording and stopping: a started meeting becomes the selection at once and its clock ticks
// each second for as long as the selected meeting records. Only one stop runs at a time; a second
// request gets the running one. The stop's transcription stages reach the window as they happen,
// and whatever the outcome the selection is read again afterwards.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include "kestu/LibraryViewModel/MeetingLibraryViewModelWork.h"
#include "kestu/Model/FailureWrapping.h"

namespace kestu {

// --- Recording clock ---------------------------------------------------------------------------

void MeetingLibraryViewModel::updateRecordingTimer() {
    const std::optional<Meeting> meeting = selectedMeeting();
    if (!meeting || meeting->status() != MeetingStatus::recording) return;
    cancelRecordingTimer();
    recordingTimerMeeting_ = *meeting;
    recordingClockRound();
}

void MeetingLibraryViewModel::cancelRecordingTimer() { recordingTimer_.reset(); }

void MeetingLibraryViewModel::recordingClockRound() {
    double elapsed = clock_->now().timeIntervalSince(recordingTimerMeeting_->startedAt());
    if (!(elapsed >= 0)) elapsed = 0;
    setRecordingElapsed(elapsed);
    recordingTimer_ = clock_->callAfter(1.0, [this] {
        const std::optional<Meeting> meeting = selectedMeeting();
        if (!meeting || meeting->status() != MeetingStatus::recording) {
            // The clock ends by itself once the selected meeting no longer records.
            recordingTimer_.reset();
            return;
        }
        recordingClockRound();
    });
}

// --- Starting and stopping ---------------------------------------------------------------------

PendingOperation* MeetingLibraryViewModel::startMeeting() {
    QPointer<PendingOperation> operation = newOperation();
    setErrorMessage(std::nullopt);
    setTranscriptionProgress(std::nullopt);
    setTranscriptionErrors({});
    run([start = dependencies_.startMeeting, now = clock_->now()] { return start->execute(now); },
        [this, operation](const Meeting& meeting) {
            upsertMeeting(meeting);
            setSelectedMeetingID(meeting.id());
            setRenameTitle(meeting.title());
            setRecordingElapsed(0);
            playback_->clear();
            updateRecordingTimer();
            record("meeting_recording_started");
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::stopMeeting() {
    if (stopOperation_ && !stopOperation_->isFinished()) return stopOperation_;
    PendingOperation* operation = newOperation();
    if (!hasRecordingMeeting()) {
        operation->succeed(true);
        return operation;
    }
    stopOperation_ = operation;
    QPointer<PendingOperation> guard(operation);
    performStopMeeting([this, guard](std::exception_ptr error) {
        stopOperation_ = nullptr;
        if (!guard) return;
        // Its result says it stopped, for callers that read results only.
        if (error) {
            guard->fail(error);
        } else {
            guard->succeed(true);
        }
    });
    return operation;
}

void MeetingLibraryViewModel::performStopMeeting(std::function<void(std::exception_ptr)> done) {
    setErrorMessage(std::nullopt);
    cancelRecordingTimer();
    const QPointer<MeetingLibraryViewModel> self(this);
    auto finish = [this, done](std::exception_ptr error) {
        setTranscriptionProgress(std::nullopt);
        refreshSelection();
        done(error);
    };
    run(
        [stop = dependencies_.stopMeeting, self] {
            return stop->execute([self](TranscriptionProgress stage) { postTranscriptionProgress(stage, self); });
        },
        [this, finish](const Meeting& meeting) {
            upsertMeeting(meeting);
            if (meeting.status() == MeetingStatus::completed) record("meeting_transcription_completed");
            finish(nullptr);
        },
        [this, finish](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            finish(error);
        });
}

void MeetingLibraryViewModel::postTranscriptionProgress(TranscriptionProgress stage,
                                                        QPointer<MeetingLibraryViewModel> viewModel) {
    postTo(viewModel, [stage](MeetingLibraryViewModel* target) { target->setTranscriptionProgress(stage); });
}

} // namespace kestu
