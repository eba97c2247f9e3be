/*
 * Checks the bookkeeping of the meeting workflow: one current operation (recording, transcribing
 * or finalizing a meeting) plus two per-meeting sets, one for summarising and one for selecting a
 * transcription configuration. The table tests put a fresh workflow into a start state, make one
 * call, then compare the failure kind raised and the operation snapshot left behind. The threaded
 * tests hold a finalization callback open on a shared future, so several finalize callers overlap
 * while the checks run. eventually polls finalizationCallerCount to learn when a caller is parked
 * inside finalize. The tests then check that overlapping callers share one run, that its result or
 * exception reaches each of them, and that a finish or new recording made meanwhile is kept.
 */
#include "kestu/Workflow/MeetingWorkflowState.h"

#include "kestu/Model/MeetingFailure.h"
#include "WorkflowFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestu {
namespace {

using Kind = MeetingWorkflowState::OperationKind;
using Snapshot = MeetingWorkflowState::OperationSnapshot;
using testing::eventually;
using testing::failureOf;

// Made once for the whole file; the tests only need A and B to be different meetings.
const MeetingID A = MeetingID::random();
const MeetingID B = MeetingID::random();

// The title and start time are fixed filler; only the ID and status matter to these tests.
Meeting meetingIn(const MeetingID& id, MeetingStatus status) {
    return Meeting({.id = id, .title = "Weekly", .startedAt = Date(1772357400), .status = status});
}

// The status returned decides where finalize leaves the workflow. In the table, processing moves
// the recording on to transcribing, while failed and interrupted leave it idle.
MeetingWorkflowState::Finalization yielding(MeetingStatus status) {
    return [status](const MeetingID& id) { return meetingIn(id, status); };
}

// Brings a fresh workflow into one of its states.
enum class Start { idle, recordingA, transcribingA, summarizingA, selectingA };

// Only A is ever prepared, so a case can act on B to test another meeting, or on A to test the
// same one.
void prepare(MeetingWorkflowState& workflow, Start start) {
    switch (start) {
    case Start::idle: break;
    case Start::recordingA: workflow.beginRecording(A); break;
    case Start::transcribingA: workflow.beginTranscribing(A); break;
    case Start::summarizingA: workflow.beginSummarizing(A); break;
    case Start::selectingA: workflow.beginSelectingTranscriptionConfiguration(A); break;
    }
}

TEST(MeetingWorkflowStateTest, NewStateIsIdleWithEmptySets) {
    MeetingWorkflowState workflow;
    EXPECT_EQ(workflow.operation(), std::nullopt);
    EXPECT_TRUE(workflow.summarizingMeetingIDs().empty());
    EXPECT_TRUE(workflow.selectingTranscriptionConfigurationMeetingIDs().empty());
    EXPECT_FALSE(workflow.isBusy(A));
    EXPECT_EQ(workflow.finalizationCallerCount(), 0u);
}

// Each case gives a start state, one call, the failure kind it must raise (empty for none) and the
// operation snapshot afterwards. A refused call must leave the operation as it found it.
TEST(MeetingWorkflowStateTest, TransitionTable) {
    using Action = std::function<void(MeetingWorkflowState&)>;
    struct Case {
        const char* name;
        Start start;
        Action action;
        std::optional<MeetingFailure::Kind> failure;
        std::optional<Snapshot> operation;
    };
    const auto busy = MeetingFailure::Kind::busy;
    const auto invalid = MeetingFailure::Kind::invalidState;
    const Snapshot recordingA{Kind::recording, A};
    const Snapshot transcribingA{Kind::transcribing, A}, transcribingB{Kind::transcribing, B};
    // An empty ID finalizes whatever meeting is recording. A given ID must be that meeting,
    // otherwise the call fails with invalidState.
    const auto finalizeAs = [](std::optional<MeetingID> id, MeetingStatus status) {
        return [=](MeetingWorkflowState& w) { w.finalize(id, yielding(status)); };
    };
    // Rules the cases pin down: summarising A does not block recording A but does block
    // transcribing A; finalizing needs a recording in progress; a throwing finalization keeps the
    // recording in place; finish clears the operation only when the ID matches and does nothing
    // while idle.
    const Case cases[] = {
        {"record while idle", Start::idle, [](auto& w) { w.beginRecording(A); }, {}, recordingA},
        {"record while recording", Start::recordingA, [](auto& w) { w.beginRecording(B); }, busy, recordingA},
        {"record while transcribing", Start::transcribingA, [](auto& w) { w.beginRecording(B); }, busy,
         transcribingA},
        {"record a meeting being summarised", Start::summarizingA, [](auto& w) { w.beginRecording(A); }, {},
         recordingA},
        {"transcribe while idle", Start::idle, [](auto& w) { w.beginTranscribing(B); }, {}, transcribingB},
        {"transcribe while recording", Start::recordingA, [](auto& w) { w.beginTranscribing(B); }, busy,
         recordingA},
        {"transcribe a meeting being summarised", Start::summarizingA, [](auto& w) { w.beginTranscribing(A); },
         busy, std::nullopt},
        {"transcribe a meeting being reconfigured", Start::selectingA,
         [](auto& w) { w.beginTranscribing(A); }, busy, std::nullopt},
        {"transcribe another meeting while one is summarised", Start::summarizingA,
         [](auto& w) { w.beginTranscribing(B); }, {}, transcribingB},
        {"finalize while idle", Start::idle, finalizeAs({}, MeetingStatus::processing), invalid, std::nullopt},
        {"finalize while transcribing", Start::transcribingA, finalizeAs({}, MeetingStatus::processing), invalid,
         transcribingA},
        {"finalize another meeting", Start::recordingA, finalizeAs(B, MeetingStatus::processing), invalid,
         recordingA},
        {"finalize to processing", Start::recordingA, finalizeAs({}, MeetingStatus::processing), {},
         transcribingA},
        {"finalize the named meeting", Start::recordingA, finalizeAs(A, MeetingStatus::processing), {},
         transcribingA},
        {"finalize to failed", Start::recordingA, finalizeAs({}, MeetingStatus::failed), {}, std::nullopt},
        {"finalize to interrupted", Start::recordingA, finalizeAs(A, MeetingStatus::interrupted), {},
         std::nullopt},
        {"finalize that throws", Start::recordingA,
         [](auto& w) { w.finalize({}, [](const MeetingID&) -> Meeting { throw MeetingFailure::storage("disk"); }); },
         MeetingFailure::Kind::storage, recordingA},
        {"finish the recording", Start::recordingA, [](auto& w) { w.finish(A); }, {}, std::nullopt},
        {"finish the transcription", Start::transcribingA, [](auto& w) { w.finish(A); }, {}, std::nullopt},
        {"finish another meeting", Start::recordingA, [](auto& w) { w.finish(B); }, {}, recordingA},
        {"finish while idle", Start::idle, [](auto& w) { w.finish(A); }, {}, std::nullopt},
        {"end a summary keeps the operation", Start::recordingA, [](auto& w) { w.endSummarizing(A); }, {},
         recordingA},
    };
    // A new workflow per case keeps one case's state out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingWorkflowState workflow;
        prepare(workflow, c.start);
        // failureOf gives the kind of MeetingFailure the call raised, or no value when the call
        // returned normally.
        EXPECT_EQ(failureOf([&] { c.action(workflow); }), c.failure);
        EXPECT_EQ(workflow.operation(), c.operation);
    }
}

// Marking a meeting is refused with busy when it is the operation's meeting or already sits in
// either set, and a refused mark changes neither set. Marking another meeting is accepted.
TEST(MeetingWorkflowStateTest, MarkingTable) {
    using Action = std::function<void(MeetingWorkflowState&)>;
    struct Case {
        const char* name;
        Start start;
        Action action;
        bool refused;
    };
    const Case cases[] = {
        {"summarise the recording meeting", Start::recordingA, [](auto& w) { w.beginSummarizing(A); }, true},
        {"summarise the transcribing meeting", Start::transcribingA, [](auto& w) { w.beginSummarizing(A); }, true},
        {"summarise another meeting while recording", Start::recordingA, [](auto& w) { w.beginSummarizing(B); },
         false},
        {"summarise twice", Start::summarizingA, [](auto& w) { w.beginSummarizing(A); }, true},
        {"summarise a reconfigured meeting", Start::selectingA, [](auto& w) { w.beginSummarizing(A); }, true},
        {"reconfigure the recording meeting", Start::recordingA,
         [](auto& w) { w.beginSelectingTranscriptionConfiguration(A); }, true},
        {"reconfigure twice", Start::selectingA, [](auto& w) { w.beginSelectingTranscriptionConfiguration(A); },
         true},
        {"reconfigure a summarised meeting", Start::summarizingA,
         [](auto& w) { w.beginSelectingTranscriptionConfiguration(A); }, true},
        {"reconfigure another meeting while transcribing", Start::transcribingA,
         [](auto& w) { w.beginSelectingTranscriptionConfiguration(B); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingWorkflowState workflow;
        prepare(workflow, c.start);
        // Taken before the action, so a refused mark can be shown to have changed nothing.
        const auto operation = workflow.operation();
        const auto summarizing = workflow.summarizingMeetingIDs();
        const auto selecting = workflow.selectingTranscriptionConfigurationMeetingIDs();
        const auto failure = failureOf([&] { c.action(workflow); });
        if (c.refused) {
            EXPECT_EQ(failure, MeetingFailure::Kind::busy);
            EXPECT_EQ(workflow.summarizingMeetingIDs(), summarizing);
            EXPECT_EQ(workflow.selectingTranscriptionConfigurationMeetingIDs(), selecting);
        } else {
            EXPECT_EQ(failure, std::nullopt);
            // Every accepted case here marks B, so B must now count as busy.
            EXPECT_TRUE(workflow.isBusy(B));
        }
        // Marks never touch the current operation, whether they are accepted or refused.
        EXPECT_EQ(workflow.operation(), operation);
    }
}

// Ending a mark takes the meeting out of its set so it can be marked again.
TEST(MeetingWorkflowStateTest, EndingAMarkAdmitsItAgain) {
    MeetingWorkflowState workflow;
    workflow.beginSummarizing(A);
    workflow.endSummarizing(A);
    workflow.endSummarizing(A);  // absent: nothing
    EXPECT_NO_THROW(workflow.beginSummarizing(A));
    workflow.endSummarizing(A);
    workflow.beginSelectingTranscriptionConfiguration(A);
    workflow.endSelectingTranscriptionConfiguration(A);
    EXPECT_NO_THROW(workflow.beginSelectingTranscriptionConfiguration(A));
    // The second mark is still held, so the set holds A exactly once.
    EXPECT_EQ(workflow.selectingTranscriptionConfigurationMeetingIDs(), std::unordered_set<MeetingID>{A});
}

// isBusy is true for the operation's meeting and for any meeting in either set, and false for a
// meeting in none of them.
TEST(MeetingWorkflowStateTest, IsBusyForTheOperationAndBothSets) {
    const MeetingID C = MeetingID::random(), D = MeetingID::random();
    MeetingWorkflowState workflow;
    workflow.beginTranscribing(A);
    workflow.beginSummarizing(B);
    workflow.beginSelectingTranscriptionConfiguration(C);
    EXPECT_TRUE(workflow.isBusy(A));
    EXPECT_TRUE(workflow.isBusy(B));
    EXPECT_TRUE(workflow.isBusy(C));
    EXPECT_FALSE(workflow.isBusy(D));
}

// Two overlapping finalize calls, one with no ID and one naming A, run the callback once and both
// get its meeting.
TEST(MeetingWorkflowStateTest, TwoFinalizeCallsShareOneRun) {
    MeetingWorkflowState workflow;
    workflow.beginRecording(A);
    std::atomic<int> runs{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Counts its runs and blocks on the shared future, keeping the workflow in the finalizing
    // state while the checks below run.
    const auto finalization = [&](const MeetingID& id) {
        ++runs;
        released.wait();
        return meetingIn(id, MeetingStatus::processing);
    };

    auto first = std::async(std::launch::async, [&] { return workflow.finalize(std::nullopt, finalization); });
    // Without this wait, the checks could run before the operation has become finalizing.
    ASSERT_TRUE(eventually([&] { return workflow.finalizationCallerCount() == 1; }));
    EXPECT_EQ(workflow.operation(), (Snapshot{Kind::finalizing, A}));
    // While finalizing, recording and transcribing are refused for any meeting, and summarising A
    // is refused too; summarising B is allowed.
    EXPECT_THROW(workflow.beginRecording(B), MeetingFailure);
    EXPECT_THROW(workflow.beginTranscribing(B), MeetingFailure);
    EXPECT_THROW(workflow.beginSummarizing(A), MeetingFailure);
    EXPECT_NO_THROW(workflow.beginSummarizing(B));
    workflow.endSummarizing(B);
    // A caller naming the meeting joins the same run.
    auto second = std::async(std::launch::async, [&] { return workflow.finalize(A, finalization); });
    ASSERT_TRUE(eventually([&] { return workflow.finalizationCallerCount() == 2; }));
    // Released only once both callers wait, so the second one truly joins the running finalization
    // instead of starting its own.
    release.set_value();

    const auto one = first.get();
    const auto two = second.get();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(one.meeting, two.meeting);
    // ranFinalization tells the caller that ran the callback apart from the one that only shared
    // its result.
    EXPECT_TRUE(one.ranFinalization);
    EXPECT_FALSE(two.ranFinalization);
    // The processing result moves A on to transcribing, as in the table.
    EXPECT_EQ(workflow.operation(), (Snapshot{Kind::transcribing, A}));
}

// An exception from the shared run reaches both callers with its type and text. The workflow then
// goes back to recording A, so finalize can be tried again.
TEST(MeetingWorkflowStateTest, ThrowingFinalizationReachesEveryWaiterAndCanRunAgain) {
    MeetingWorkflowState workflow;
    workflow.beginRecording(A);
    std::atomic<int> runs{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto failing = [&](const MeetingID&) -> Meeting {
        ++runs;
        released.wait();
        throw std::runtime_error("disk full");
    };
    auto first = std::async(std::launch::async, [&] { return workflow.finalize(std::nullopt, failing); });
    ASSERT_TRUE(eventually([&] { return workflow.finalizationCallerCount() == 1; }));
    auto second = std::async(std::launch::async, [&] { return workflow.finalize(std::nullopt, failing); });
    ASSERT_TRUE(eventually([&] { return workflow.finalizationCallerCount() == 2; }));
    release.set_value();
    // Each waiter must get the callback's std::runtime_error with its original text.
    for (auto* outcome : {&first, &second}) {
        try {
            outcome->get();
            ADD_FAILURE() << "the finalisation's error was not passed on";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "disk full");
        }
    }
    EXPECT_EQ(runs.load(), 1);
    // Back to recording A, so other recordings stay refused until a later finalize succeeds.
    EXPECT_EQ(workflow.operation(), (Snapshot{Kind::recording, A}));
    EXPECT_THROW(workflow.beginRecording(B), MeetingFailure);

    // The retry starts a fresh run, and the failed status it returns leaves the workflow idle.
    const auto again = workflow.finalize(std::nullopt, yielding(MeetingStatus::failed));
    EXPECT_TRUE(again.ranFinalization);
    EXPECT_EQ(again.meeting.status(), MeetingStatus::failed);
    EXPECT_EQ(workflow.operation(), std::nullopt);
}

// A finish and a new recording made while A is finalizing must survive: the finalization's result
// does not put A back as transcribing over B's recording.
TEST(MeetingWorkflowStateTest, FinishDuringFinalizationIsNotOverwritten) {
    MeetingWorkflowState workflow;
    workflow.beginRecording(A);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto running = std::async(std::launch::async, [&] {
        return workflow.finalize(std::nullopt, [&](const MeetingID& id) {
            released.wait();
            return meetingIn(id, MeetingStatus::processing);
        });
    });
    ASSERT_TRUE(eventually([&] { return workflow.finalizationCallerCount() == 1; }));
    // finish is accepted during finalizing, which frees the workflow for B.
    workflow.finish(A);
    workflow.beginRecording(B);
    release.set_value();
    EXPECT_TRUE(running.get().ranFinalization);
    EXPECT_EQ(workflow.operation(), (Snapshot{Kind::recording, B}));
}

// The callback may call back into the workflow from the same thread and must not block: it queries
// isBusy and marks another meeting, and A counts as busy meanwhile.
TEST(MeetingWorkflowStateTest, FinalizationMayAskTheWorkflow) {
    MeetingWorkflowState workflow;
    workflow.beginRecording(A);
    const auto result = workflow.finalize(std::nullopt, [&](const MeetingID& id) {
        EXPECT_TRUE(workflow.isBusy(id));
        workflow.beginSummarizing(B);
        workflow.endSummarizing(B);
        return meetingIn(id, MeetingStatus::processing);
    });
    EXPECT_TRUE(result.ranFinalization);
}

} // namespace
} // namespace kestu
