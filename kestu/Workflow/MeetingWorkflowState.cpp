/*
 * Guards one operation slot and two per-meeting id sets with a single mutex. Every public method
 * holds the lock for its whole body except finalize, which releases it while the closure runs and
 * while callers wait. beginMarking and isOperationMeeting expect their caller to hold the lock
 * already. A finalisation moves the slot from recording to finalizing, then to transcribing, to
 * idle or back to recording. The slot's SharedFinalization pointer tells which finalisation the
 * slot still belongs to.
 */
#include "kestu/Workflow/MeetingWorkflowState.h"

#include "kestu/Model/MeetingFailure.h"

namespace kestu {

std::optional<MeetingWorkflowState::OperationSnapshot> MeetingWorkflowState::operation() const {
    std::lock_guard lock(mutex_);
    if (!operation_) return std::nullopt;
    // Returns a copy, so callers read the kind and id without holding the lock; the shared
    // finalisation is not exposed.
    return OperationSnapshot{operation_->kind, operation_->meetingID};
}

std::unordered_set<MeetingID> MeetingWorkflowState::summarizingMeetingIDs() const {
    std::lock_guard lock(mutex_);
    // Returned by value: the set is copied under the lock, so the caller can iterate it after the
    // lock is released.
    return summarizingMeetingIDs_;
}

std::unordered_set<MeetingID> MeetingWorkflowState::selectingTranscriptionConfigurationMeetingIDs() const {
    std::lock_guard lock(mutex_);
    return selectingTranscriptionConfigurationMeetingIDs_;
}

void MeetingWorkflowState::beginRecording(const MeetingID& id) {
    std::lock_guard lock(mutex_);
    // Any running operation refuses, even one for another meeting. The summary and configuration
    // sets are not checked here.
    if (operation_) throw MeetingFailure::busy();
    operation_ = Operation{OperationKind::recording, id, {}};
}

void MeetingWorkflowState::beginTranscribing(const MeetingID& id) {
    std::lock_guard lock(mutex_);
    if (operation_ || summarizingMeetingIDs_.contains(id) ||
        selectingTranscriptionConfigurationMeetingIDs_.contains(id)) {
        throw MeetingFailure::busy();
    }
    operation_ = Operation{OperationKind::transcribing, id, {}};
}

MeetingWorkflowState::FinalizeResult MeetingWorkflowState::finalize(const std::optional<MeetingID>& meetingID,
                                                                    const Finalization& finalization) {
    std::shared_ptr<SharedFinalization> shared;
    std::optional<std::promise<Meeting>> runner;
    MeetingID id;
    {
        std::lock_guard lock(mutex_);
        // Only a recording or finalizing slot can be finalised; a transcribing one cannot.
        if (!operation_ || operation_->kind == OperationKind::transcribing) throw MeetingFailure::invalidState();
        if (meetingID && *meetingID != operation_->meetingID) throw MeetingFailure::invalidState();
        id = operation_->meetingID;
        if (operation_->kind == OperationKind::recording) {
            // Only the caller that finds the slot still recording creates the promise. Whether
            // `runner` is set later becomes ranFinalization.
            runner.emplace();
            shared = std::make_shared<SharedFinalization>();
            shared->outcome = runner->get_future().share();
            // The slot switches to finalizing before the lock is released, so a second caller
            // takes the else branch and joins this outcome instead of running its own closure.
            operation_ = Operation{OperationKind::finalizing, id, shared};
        } else {
            shared = operation_->finalization;
        }
        // Counted under the lock and decremented after the wait, so finalizationCallerCount
        // includes every caller still blocked.
        ++shared->callers;
    }

    // The lock is free while the closure runs and while the others wait: the closure may itself
    // ask the workflow, and other meetings' summaries and configuration changes go on meanwhile.
    if (runner) {
        try {
            // Value and exception both go through the promise, so every waiter on the
            // shared_future gets exactly what the runner got.
            runner->set_value(finalization(id));
        } catch (...) {
            runner->set_exception(std::current_exception());
        }
    }
    shared->outcome.wait();

    // Only the finalisation this caller waited for may move the state on: a finish, a new
    // recording or a later finalisation of the same meeting begun meanwhile is left alone.
    std::lock_guard lock(mutex_);
    --shared->callers;
    // Compares pointers, not meeting ids. For example, after finish(id), a new recording and a new
    // finalize of the same meeting create a new SharedFinalization, so this older caller leaves
    // the slot alone.
    const bool stillFinalizingThis = operation_ && operation_->finalization == shared;
    try {
        // get() rethrows the stored exception into the catch below, for every waiter.
        Meeting meeting = shared->outcome.get();
        if (stillFinalizingThis) {
            // Keeping the meeting in the slot as transcribing makes beginRecording refuse until
            // the transcription finishes.
            if (meeting.status() == MeetingStatus::processing) {
                operation_ = Operation{OperationKind::transcribing, id, {}};
            } else {
                operation_.reset();
            }
        }
        return FinalizeResult{std::move(meeting), runner.has_value()};
    } catch (...) {
        // Only the first waiter to retake the lock reverts the slot. The reverted slot has no
        // finalisation pointer, so later waiters see stillFinalizingThis false, and the next
        // finalize creates a new promise.
        if (stillFinalizingThis) operation_ = Operation{OperationKind::recording, id, {}};
        throw;
    }
}

std::size_t MeetingWorkflowState::finalizationCallerCount() const {
    std::lock_guard lock(mutex_);
    // Any slot other than finalizing has no finalisation pointer, so this yields 0.
    return operation_ && operation_->finalization ? operation_->finalization->callers : 0;
}

bool MeetingWorkflowState::isBusy(const MeetingID& id) const {
    std::lock_guard lock(mutex_);
    return isOperationMeeting(id) || summarizingMeetingIDs_.contains(id) ||
           selectingTranscriptionConfigurationMeetingIDs_.contains(id);
}

void MeetingWorkflowState::finish(const MeetingID& id) {
    std::lock_guard lock(mutex_);
    // An id that does not own the slot is ignored, so a late finish cannot end another meeting's
    // operation.
    if (isOperationMeeting(id)) operation_.reset();
}

void MeetingWorkflowState::beginSummarizing(const MeetingID& id) {
    std::lock_guard lock(mutex_);
    beginMarking(id, summarizingMeetingIDs_, selectingTranscriptionConfigurationMeetingIDs_);
}

void MeetingWorkflowState::endSummarizing(const MeetingID& id) {
    std::lock_guard lock(mutex_);
    // Erasing an absent id does nothing, so ending without a matching begin is harmless.
    summarizingMeetingIDs_.erase(id);
}

void MeetingWorkflowState::beginSelectingTranscriptionConfiguration(const MeetingID& id) {
    std::lock_guard lock(mutex_);
    beginMarking(id, selectingTranscriptionConfigurationMeetingIDs_, summarizingMeetingIDs_);
}

void MeetingWorkflowState::endSelectingTranscriptionConfiguration(const MeetingID& id) {
    std::lock_guard lock(mutex_);
    selectingTranscriptionConfigurationMeetingIDs_.erase(id);
}

void MeetingWorkflowState::beginMarking(const MeetingID& id, std::unordered_set<MeetingID>& target,
                                        const std::unordered_set<MeetingID>& other) {
    // The target check refuses a duplicate begin. The other set keeps a meeting from being
    // summarised and reconfigured at once. Runs with mutex_ held.
    if (target.contains(id) || other.contains(id) || isOperationMeeting(id)) throw MeetingFailure::busy();
    target.insert(id);
}

bool MeetingWorkflowState::isOperationMeeting(const MeetingID& id) const {
    // Takes no lock, because every caller already holds mutex_.
    return operation_ && operation_->meetingID == id;
}

} // namespace kestu
