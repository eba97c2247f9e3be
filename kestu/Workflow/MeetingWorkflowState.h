// MeetingWorkflowState: the one gate of every long-running meeting action. It admits one
// recording, finalising or transcribing operation at a time in the whole application and, per
// meeting, one summary or one change of the meeting's transcription configuration that does not
// overlap that meeting's operation.
//
// It holds meeting ids only: it stores nothing, reads no meeting and knows neither the recorder
// nor the repository. The work of finalising a recording is handed to `finalize` as a closure,
// which runs at most once per recording however many callers ask for it.
#pragma once

#include "kestu/Model/Meeting.h"

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace kestu {

class MeetingWorkflowState {
public:
    // Stops the recording of the given meeting and stores it; yields the stored meeting.
    using Finalization = std::function<Meeting(const MeetingID&)>;

    struct FinalizeResult {
        Meeting meeting;
        // True for exactly one caller per finalisation: the one whose request ran it.
        bool ranFinalization = false;
    };

    enum class OperationKind { recording, finalizing, transcribing };

    // What runs now, as seen from outside.
    struct OperationSnapshot {
        OperationKind kind;
        MeetingID meetingID;

        friend bool operator==(const OperationSnapshot&, const OperationSnapshot&) = default;
    };

    MeetingWorkflowState() = default;
    MeetingWorkflowState(const MeetingWorkflowState&) = delete;
    MeetingWorkflowState& operator=(const MeetingWorkflowState&) = delete;

    std::optional<OperationSnapshot> operation() const;
    std::unordered_set<MeetingID> summarizingMeetingIDs() const;
    std::unordered_set<MeetingID> selectingTranscriptionConfigurationMeetingIDs() const;
    // How many callers of `finalize` share the running finalisation (the one that runs it
    // included); 0 when nothing is being finalised.
    std::size_t finalizationCallerCount() const;

    // Admitted while no operation runs; else MeetingFailure::busy.
    void beginRecording(const MeetingID& id);
    // Admitted while no operation runs and the meeting is neither summarised nor reconfigured;
    // else MeetingFailure::busy.
    void beginTranscribing(const MeetingID& id);

    // Finalises the recording under way (the one of `meetingID` when given). The first caller
    // runs `finalization` on its own thread, with no lock held; callers arriving meanwhile wait
    // for the same outcome and their closures are not called. Every waiter receives the same
    // meeting or the same error. Afterwards the workflow transcribes the meeting when it came back
    // processing, is idle for any other meeting, and records the meeting again when the closure
    // threw (so a later call runs it again).
    // Fails with MeetingFailure::invalidState when nothing records or finalises, or when
    // `meetingID` names another meeting; the closure's own error is passed on unchanged.
    FinalizeResult finalize(const std::optional<MeetingID>& meetingID, const Finalization& finalization);

    // True for the meeting of the running operation and for a meeting summarised or reconfigured.
    bool isBusy(const MeetingID& id) const;
    // Ends the operation when it belongs to the meeting, whatever its kind; else nothing.
    void finish(const MeetingID& id);

    // Admitted when the meeting is neither summarised, nor reconfigured, nor the operation's
    // meeting; else MeetingFailure::busy.
    void beginSummarizing(const MeetingID& id);
    void endSummarizing(const MeetingID& id);
    void beginSelectingTranscriptionConfiguration(const MeetingID& id);
    void endSelectingTranscriptionConfiguration(const MeetingID& id);

private:
    // One finalisation, shared by every caller that waits for it.
    struct SharedFinalization {
        std::shared_future<Meeting> outcome;
        std::size_t callers = 0;  // guarded by mutex_
    };

    struct Operation {
        OperationKind kind;
        MeetingID meetingID;
        // Set only while finalizing.
        std::shared_ptr<SharedFinalization> finalization;
    };

    void beginMarking(const MeetingID& id, std::unordered_set<MeetingID>& target,
                      const std::unordered_set<MeetingID>& other);
    bool isOperationMeeting(const MeetingID& id) const;

    mutable std::mutex mutex_;
    std::optional<Operation> operation_;
    std::unordered_set<MeetingID> summarizingMeetingIDs_;
    std::unordered_set<MeetingID> selectingTranscriptionConfigurationMeetingIDs_;
};

} // namespace kestu
