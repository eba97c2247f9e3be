/*
 * Checks the stop use case against the workflow fixture. Each test starts a meeting through the
 * start use case, with model whisperSmall and language "de" taken from the defaults, then stops
 * it. It then checks the returned meeting, the stored meeting, the fake recorder's and
 * transcriber's call logs and the workflow's current operation. Concurrent cases close a gate on
 * the recorder or transcriber, run the stop on another thread, and wait with eventually until the
 * gate counts an arrival before acting and reopening it. Failures are injected through the
 * recorder's failure fields, the transcriber's failure and the repository's save hook.
 */
#include "kestu/Workflow/StopMeetingUseCase.h"

#include "kestu/Workflow/MeetingLibraryUseCases.h"
#include "kestu/Workflow/StartMeetingUseCase.h"
#include "WorkflowFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace kestu {
namespace {

using testing::eventually;
using testing::failureOf;
using Kind = MeetingWorkflowState::OperationKind;

class StopMeetingTest : public testing::WorkflowFixture {
protected:
    // Both use cases share the fixture's repository, recorder and workflow. The meeting start
    // records is therefore the one stop finalises, and the operation start begins is the one stop
    // ends.
    DefaultStartMeetingUseCase start{repository, recorder, aiDefaults, speechDefaults, speechDefaults, workflow};
    DefaultStopMeetingUseCase stop{repository, recorder, transcriber, workflow};

    Meeting startMeeting() {
        defaults->setString(UserDefaultsTranscriptionModelSelectionStore::modelKey, "whisperSmall");
        defaults->setString(UserDefaultsTranscriptionModelSelectionStore::languageKey, "de");
        return start.execute(Date(1772357400));
    }

    // Stops on another thread, counting the progress reports it receives.
    std::future<Meeting> stopAsync(std::atomic<int>& progressReports) {
        // The lambda holds progressReports and the fixture by reference. The future from
        // std::async waits for its thread when destroyed, and each test declares the counter
        // before the future, so the counter outlives the thread.
        return std::async(std::launch::async, [&] {
            return stop.execute([&](TranscriptionProgress) { ++progressReports; });
        });
    }

    static void ignoreProgress(TranscriptionProgress) {}
};

// Stop is refused with invalidState both when no operation is held and when the held operation is
// transcribing another meeting. Neither refusal stops the recorder or saves anything.
TEST_F(StopMeetingTest, NothingToStop) {
    EXPECT_EQ(failureOf([&] { stop.execute(ignoreProgress); }), MeetingFailure::Kind::invalidState);
    workflow->beginTranscribing(MeetingID::random());
    EXPECT_EQ(failureOf([&] { stop.execute(ignoreProgress); }), MeetingFailure::Kind::invalidState);
    EXPECT_EQ(recorder->stops(), 0);
    EXPECT_EQ(repository->saves(), 0);
}

// The duration 42.5 and "recording.m4a" come from FakeRecorder::result. The three stages are the
// ones FakeTranscriber::transcribe reports, in that order.
TEST_F(StopMeetingTest, StopsTranscribesAndCompletesTheMeeting) {
    const Meeting meeting = startMeeting();
    std::vector<TranscriptionProgress> stages;
    const Meeting completed = stop.execute([&](TranscriptionProgress stage) { stages.push_back(stage); });

    EXPECT_EQ(completed, stored(meeting.id()));
    EXPECT_EQ(completed.status(), MeetingStatus::completed);
    EXPECT_EQ(completed.transcript(), transcriber->transcript);
    EXPECT_EQ(completed.transcriptModelID(), TranscriptionModelID::whisperSmall);
    EXPECT_EQ(completed.transcriptLanguageID(), TranscriptionLanguageID("de"));
    EXPECT_EQ(completed.failureMessage(), std::nullopt);
    EXPECT_EQ(completed.duration(), 42.5);
    EXPECT_EQ(completed.recordingAssetName(), "recording.m4a");
    EXPECT_TRUE(completed.endedAt());
    EXPECT_EQ(stages, (std::vector{TranscriptionProgress::preparing, TranscriptionProgress::processing,
                                   TranscriptionProgress::assembling}));
    ASSERT_EQ(transcriber->calls().size(), 1u);
    EXPECT_EQ(transcriber->calls()[0].language, TranscriptionLanguageID("de"));
    // A new meeting can start at once.
    EXPECT_EQ(workflow->operation(), std::nullopt);
    EXPECT_NO_THROW(startMeeting());
}

TEST_F(StopMeetingTest, TwoStopsStopTheRecorderOnceAndTranscribeOnce) {
    const Meeting meeting = startMeeting();
    recorder->stopGate.close();
    std::atomic<int> firstProgress{0}, secondProgress{0};
    auto first = stopAsync(firstProgress);
    ASSERT_TRUE(eventually([&] { return recorder->stopGate.arrivals() == 1; }));
    auto second = stopAsync(secondProgress);
    // A caller count of 2 shows the second stop joined the finalisation already under way instead
    // of stopping the recorder itself.
    ASSERT_TRUE(eventually([&] { return workflow->finalizationCallerCount() == 2; }));
    recorder->stopGate.open();

    const Meeting one = first.get();
    const Meeting two = second.get();
    EXPECT_EQ(recorder->stops(), 1);
    EXPECT_EQ(transcriber->calls().size(), 1u);
    // The first request ran the finalisation and transcribed; the second returned the meeting
    // as the finalisation left it.
    EXPECT_EQ(one.status(), MeetingStatus::completed);
    // The second caller gets the meeting as saved by the finalisation, still processing, because
    // transcription happens only on the first caller's path.
    EXPECT_EQ(two.status(), MeetingStatus::processing);
    // 3 is one report each for preparing, processing and assembling.
    EXPECT_EQ(firstProgress.load(), 3);
    EXPECT_EQ(secondProgress.load(), 0);
    EXPECT_EQ(stored(meeting.id()).status(), MeetingStatus::completed);
    EXPECT_EQ(workflow->operation(), std::nullopt);
}

TEST_F(StopMeetingTest, RecorderThatCapturedNothingLeavesTheMeetingFailed) {
    const Meeting meeting = startMeeting();
    // keptRecording returns recorder->kept only while stopFailure is set, and kept is empty here.
    // So no asset name is stored and no retry is possible.
    recorder->stopFailure = MeetingFailure::recording("No audio was captured");
    const Meeting failed = stop.execute(ignoreProgress);
    EXPECT_EQ(failed, stored(meeting.id()));
    EXPECT_EQ(failed.status(), MeetingStatus::failed);
    EXPECT_EQ(failed.failureMessage(), "The meeting could not be recorded. No audio was captured");
    EXPECT_EQ(failed.recordingAssetName(), std::nullopt);
    EXPECT_FALSE(failed.canRetryTranscription());
    EXPECT_TRUE(transcriber->calls().empty());
    EXPECT_EQ(workflow->operation(), std::nullopt);
}

// A plain exception from the transcriber becomes a transcription failure carrying its text, while
// a MeetingFailure is rethrown and stored as it is. Each case starts a new meeting, which only
// works because the previous case left no operation held.
TEST_F(StopMeetingTest, TranscriptionFailuresAreStoredAndThrown) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        MeetingFailure expected;
    };
    const Case cases[] = {
        {"other error", std::make_exception_ptr(std::runtime_error("The model could not be loaded")),
         MeetingFailure::transcription("The model could not be loaded")},
        {"meeting failure", std::make_exception_ptr(MeetingFailure::storage("disk full")),
         MeetingFailure::storage("disk full")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting meeting = startMeeting();
        transcriber->failure = c.failure;
        try {
            stop.execute(ignoreProgress);
            ADD_FAILURE() << "the stop succeeded";
        } catch (const MeetingFailure& failure) {
            EXPECT_EQ(failure, c.expected);
        }
        const Meeting failed = stored(meeting.id());
        EXPECT_EQ(failed.status(), MeetingStatus::failed);
        EXPECT_EQ(failed.failureMessage(), c.expected.description());
        // The recording was stored by the finalisation before transcription failed, so the meeting
        // can be transcribed again.
        EXPECT_TRUE(failed.canRetryTranscription());
        EXPECT_EQ(workflow->operation(), std::nullopt);
    }
}

TEST_F(StopMeetingTest, FailedSaveOfTheTranscriptStoresTheMeetingFailed) {
    const Meeting meeting = startMeeting();
    std::atomic<int> saves{0};
    // The finalisation's save passes, the transcript's fails, the failure's passes.
    repository->beforeSave([&](const MeetingID&) {
        if (++saves == 2) throw MeetingFailure::storage("disk full");
    });
    EXPECT_EQ(failureOf([&] { stop.execute(ignoreProgress); }), MeetingFailure::Kind::storage);
    const Meeting failed = stored(meeting.id());
    EXPECT_EQ(failed.status(), MeetingStatus::failed);
    EXPECT_EQ(failed.failureMessage(), "The meeting could not be saved. disk full");
    // The failed meeting still carries the transcript that could not be saved with the completed
    // status.
    EXPECT_EQ(failed.transcript(), transcriber->transcript);
    EXPECT_EQ(workflow->operation(), std::nullopt);
}

TEST_F(StopMeetingTest, FailedFinalizationKeepsRecordingAndRunsAgain) {
    const Meeting meeting = startMeeting();
    // Every save throws, so the finalisation itself cannot be stored. The operation then stays
    // recording on this meeting, the stored status stays recording, and a new start is refused as
    // busy.
    repository->beforeSave([](const MeetingID&) { throw MeetingFailure::storage("disk full"); });
    EXPECT_EQ(failureOf([&] { stop.execute(ignoreProgress); }), MeetingFailure::Kind::storage);
    EXPECT_EQ(workflow->operation(), (MeetingWorkflowState::OperationSnapshot{Kind::recording, meeting.id()}));
    EXPECT_EQ(stored(meeting.id()).status(), MeetingStatus::recording);
    EXPECT_EQ(failureOf([&] { startMeeting(); }), MeetingFailure::Kind::busy);

    // An empty hook is skipped by FaultyRepository::run, so saves reach the database again. The
    // second stop then calls recorder->stop once more, giving 2 stops.
    repository->beforeSave({});
    EXPECT_EQ(stop.execute(ignoreProgress).status(), MeetingStatus::completed);
    EXPECT_EQ(recorder->stops(), 2);
}

TEST_F(StopMeetingTest, AFailedStopThatCouldNotBeSavedKeepsTheRecordingForTheNextStop) {
    // The disk filled up: the recorder's last write failed, and so does the first save.
    const Meeting meeting = startMeeting();
    const MeetingFailure writeFailure = MeetingFailure::recording("Could not write meeting audio (FFmpeg -28)");
    recorder->stopFailure = writeFailure;
    // kept is only returned while stopFailure is set, which holds for both stops in this test.
    recorder->kept = MeetingRecordingResult{15.5, "recording.m4a"};
    repository->beforeSave([](const MeetingID&) { throw MeetingFailure::storage("database or disk is full"); });
    // The recorder fails and the save of that failure fails too. Storage is the kind thrown, and
    // the meeting is left recording so the next stop can try again.
    EXPECT_EQ(failureOf([&] { stop.execute(ignoreProgress); }), MeetingFailure::Kind::storage);
    EXPECT_EQ(stored(meeting.id()).status(), MeetingStatus::recording);

    // Space was freed: the next stop stores what the recorder kept.
    repository->beforeSave({});
    const Meeting failed = stop.execute(ignoreProgress);
    EXPECT_EQ(failed, stored(meeting.id()));
    EXPECT_EQ(failed.status(), MeetingStatus::failed);
    // The stored message is the write failure's own description. The asset name and 15.5 s come
    // from the kept recording, and with a recording kept the transcription can be retried.
    EXPECT_EQ(failed.failureMessage(), writeFailure.description());
    EXPECT_EQ(failed.recordingAssetName(), "recording.m4a");
    EXPECT_EQ(failed.duration(), 15.5);
    EXPECT_TRUE(failed.canRetryTranscription());
    EXPECT_TRUE(transcriber->calls().empty());
    EXPECT_EQ(workflow->operation(), std::nullopt);
}

TEST_F(StopMeetingTest, StopDuringAnInterruptionReturnsTheInterruptedMeeting) {
    const Meeting meeting = startMeeting();
    recorder->stopGate.close();
    recorder->interrupt("The default microphone changed");
    ASSERT_TRUE(eventually([&] { return recorder->stopGate.arrivals() == 1; }));
    std::atomic<int> progress{0};
    auto stopping = stopAsync(progress);
    // Two callers means the user's stop joined the interruption's finalisation.
    ASSERT_TRUE(eventually([&] { return workflow->finalizationCallerCount() == 2; }));
    recorder->stopGate.open();

    const Meeting interrupted = stopping.get();
    EXPECT_EQ(interrupted.status(), MeetingStatus::interrupted);
    EXPECT_EQ(interrupted.id(), meeting.id());
    EXPECT_TRUE(transcriber->calls().empty());
    EXPECT_EQ(progress.load(), 0);
    // The operation is released on the interruption's thread, possibly after the joined stop has
    // returned, hence the polling.
    ASSERT_TRUE(eventually([&] { return !workflow->operation(); }));
}

TEST_F(StopMeetingTest, RenameDuringTranscriptionIsKept) {
    const Meeting meeting = startMeeting();
    transcriber->gate.close();
    std::atomic<int> progress{0};
    auto stopping = stopAsync(progress);
    // The transcriber reaches its gate after reporting preparing, so the rename lands between the
    // finalisation's save and the transcript's save.
    ASSERT_TRUE(eventually([&] { return transcriber->gate.arrivals() == 1; }));
    DefaultRenameMeetingUseCase(repository).execute(meeting.id(), "Budget 2027");
    transcriber->gate.open();

    const Meeting completed = stopping.get();
    // The stored title, not the one read before transcription, survives the completion.
    EXPECT_EQ(completed.title(), "Budget 2027");
    EXPECT_EQ(stored(meeting.id()).title(), "Budget 2027");
    EXPECT_EQ(completed.status(), MeetingStatus::completed);
}

} // namespace
} // namespace kestu
