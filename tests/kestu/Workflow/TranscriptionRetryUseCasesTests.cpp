/*
 * Checks two use cases that transcribe an already stored recording: retry, for interrupted or
 * failed meetings, and retranscribe, for completed meetings whose chosen model or language differs
 * from the transcript's. Meetings are seeded directly with the fixture's storeMeeting and
 * writeRecording rather than recorded. Each test checks the returned and stored meeting, the
 * transcriber's call log and whether the workflow still holds an operation. Concurrent cases hold
 * the transcriber's gate, act on the meeting from the test thread, then open the gate and read the
 * future.
 */
#include "kestu/Workflow/TranscriptionRetryUseCases.h"

#include "kestu/Workflow/MeetingLibraryUseCases.h"
#include "WorkflowFixture.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace kestu {
namespace {

using testing::eventually;
using testing::failureOf;

class TranscriptionRetryTest : public testing::WorkflowFixture {
protected:
    // Both use cases share the fixture's repository, asset store, transcriber and workflow, so
    // they contend for the same operation and see the same stored meetings.
    DefaultRetryMeetingTranscriptionUseCase retry{repository, assets, transcriber, workflow};
    DefaultRetranscribeMeetingUseCase retranscribe{repository, assets, transcriber, workflow};

    static void ignoreProgress(TranscriptionProgress) {}

    // A completed meeting with a recording whose chosen language is not the transcript's.
    Meeting reconfiguredMeeting() {
        const Meeting meeting = storeMeeting(MeetingStatus::completed, [](Meeting::Fields& fields) {
            fields.transcriptionLanguageID = TranscriptionLanguageID("de");
            fields.speakerAssignments = {{SpeakerID{1}, PersonID::random()}};
            fields.summary = DiscussionSummary();
            fields.summary->overview = "Old summary";
        });
        writeRecording(meeting.id());
        return meeting;
    }
};

// The transcriber is held so the meeting's state during transcription can be inspected.
TEST_F(TranscriptionRetryTest, RetryCompletesAnInterruptedMeeting) {
    const Meeting meeting = storeMeeting(MeetingStatus::interrupted);
    writeRecording(meeting.id());
    transcriber->gate.close();
    auto running = std::async(std::launch::async, [&] { return retry.execute(meeting.id(), ignoreProgress); });
    ASSERT_TRUE(eventually([&] { return transcriber->gate.arrivals() == 1; }));
    const Meeting processing = stored(meeting.id());
    // Before transcribing, the retry saves the meeting as processing with its old failure message
    // cleared.
    EXPECT_EQ(processing.status(), MeetingStatus::processing);
    EXPECT_EQ(processing.failureMessage(), std::nullopt);
    // The operation is held: nothing else records or transcribes meanwhile.
    EXPECT_EQ(failureOf([&] { retry.execute(meeting.id(), ignoreProgress); }), MeetingFailure::Kind::busy);
    EXPECT_EQ(failureOf([&] { workflow->beginRecording(MeetingID::random()); }), MeetingFailure::Kind::busy);
    transcriber->gate.open();

    const Meeting completed = running.get();
    EXPECT_EQ(completed, stored(meeting.id()));
    EXPECT_EQ(completed.status(), MeetingStatus::completed);
    EXPECT_EQ(completed.transcript(), transcriber->transcript);
    EXPECT_EQ(completed.transcriptModelID(), TranscriptionModelID::whisperSmall);
    EXPECT_EQ(completed.transcriptLanguageID(), TranscriptionLanguageID("en"));
    // A retry clears any summary, since it was made from an earlier transcript.
    EXPECT_EQ(completed.summary(), std::nullopt);
    EXPECT_EQ(workflow->operation(), std::nullopt);
    EXPECT_EQ(transcriber->calls().size(), 1u);
}

// Each case lacks one precondition: the asset name without its file, a file without an asset name,
// or a meeting that is already completed. All are refused with invalidState before anything is
// saved or transcribed.
TEST_F(TranscriptionRetryTest, RetryRefusesMeetingsItCannotTranscribe) {
    struct Case {
        const char* name;
        MeetingStatus status;
        bool hasAssetName;
        bool hasFile;
    };
    const Case cases[] = {
        {"recording file removed", MeetingStatus::failed, true, false},
        {"no recording", MeetingStatus::interrupted, false, true},
        {"completed", MeetingStatus::completed, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting meeting = storeMeeting(c.status, [&](Meeting::Fields& fields) {
            if (!c.hasAssetName) fields.recordingAssetName.reset();
        });
        if (c.hasFile) writeRecording(meeting.id());
        EXPECT_EQ(failureOf([&] { retry.execute(meeting.id(), ignoreProgress); }), MeetingFailure::Kind::invalidState);
        EXPECT_EQ(stored(meeting.id()), meeting);
        EXPECT_EQ(workflow->operation(), std::nullopt);
    }
    // An unknown meeting id is refused the same way.
    EXPECT_EQ(failureOf([&] { retry.execute(MeetingID::random(), ignoreProgress); }),
              MeetingFailure::Kind::invalidState);
    EXPECT_TRUE(transcriber->calls().empty());
}

TEST_F(TranscriptionRetryTest, RetryThatFailsAgainStoresTheNewFailure) {
    const Meeting meeting = storeMeeting(MeetingStatus::failed);
    writeRecording(meeting.id());
    // A plain exception from the transcriber is wrapped as a transcription failure. Its stored
    // message gets the "The recording was saved, but transcription failed." prefix.
    transcriber->failure = std::make_exception_ptr(std::runtime_error("The diarizer ran out of memory"));
    try {
        retry.execute(meeting.id(), ignoreProgress);
        ADD_FAILURE() << "the retry succeeded";
    } catch (const MeetingFailure& failure) {
        EXPECT_EQ(failure, MeetingFailure::transcription("The diarizer ran out of memory"));
    }
    const Meeting failed = stored(meeting.id());
    EXPECT_EQ(failed.status(), MeetingStatus::failed);
    EXPECT_EQ(failed.failureMessage(),
              "The recording was saved, but transcription failed. The diarizer ran out of memory");
    EXPECT_EQ(workflow->operation(), std::nullopt);
}

TEST_F(TranscriptionRetryTest, RetryKeepsARenameMadeWhileItRan) {
    const Meeting meeting = storeMeeting(MeetingStatus::failed);
    writeRecording(meeting.id());
    transcriber->gate.close();
    // The rename arrives while the retry waits at the transcriber gate. Its title must survive the
    // final save.
    auto running = std::async(std::launch::async, [&] { return retry.execute(meeting.id(), ignoreProgress); });
    ASSERT_TRUE(eventually([&] { return transcriber->gate.arrivals() == 1; }));
    DefaultRenameMeetingUseCase(repository).execute(meeting.id(), "Quarterly planning");
    transcriber->gate.open();
    EXPECT_EQ(running.get().title(), "Quarterly planning");
    EXPECT_EQ(stored(meeting.id()).title(), "Quarterly planning");
}

TEST_F(TranscriptionRetryTest, RetryWhoseSaveFailsStoresTheMeetingFailed) {
    const Meeting meeting = storeMeeting(MeetingStatus::interrupted);
    writeRecording(meeting.id());
    // A plain int is enough because the retry and its saves run on the test thread. Save 1
    // (processing) passes, save 2 (completed) throws, save 3 stores the failed meeting.
    int saves = 0;
    repository->beforeSave([&](const MeetingID&) {
        if (++saves == 2) throw MeetingFailure::storage("disk full");
    });
    EXPECT_EQ(failureOf([&] { retry.execute(meeting.id(), ignoreProgress); }), MeetingFailure::Kind::storage);
    EXPECT_EQ(stored(meeting.id()).failureMessage(), "The meeting could not be saved. disk full");
    EXPECT_EQ(stored(meeting.id()).status(), MeetingStatus::failed);
}

TEST_F(TranscriptionRetryTest, RetranscribeReplacesTranscriptAssignmentsAndSummary) {
    const Meeting meeting = reconfiguredMeeting();
    // Changing the speaker to 7 makes the new transcript's speakers differ from those in the old
    // assignments. The assignments are cleared rather than carried over.
    transcriber->transcript.turns[0].speakerID = SpeakerID{7};
    const Meeting updated = retranscribe.execute(meeting.id(), ignoreProgress);
    EXPECT_EQ(updated, stored(meeting.id()));
    EXPECT_EQ(updated.status(), MeetingStatus::completed);
    EXPECT_EQ(updated.transcript(), transcriber->transcript);
    // The transcript language becomes the meeting's chosen language, "de".
    EXPECT_EQ(updated.transcriptLanguageID(), TranscriptionLanguageID("de"));
    EXPECT_TRUE(updated.speakerAssignments().empty());
    EXPECT_EQ(updated.summary(), std::nullopt);
    EXPECT_EQ(workflow->operation(), std::nullopt);
}

// Retranscription needs a completed meeting whose transcript model or language differs from the
// chosen one or was never recorded. With identical settings, or on a failed meeting, it is refused
// and the stored meeting is left exactly as it was.
TEST_F(TranscriptionRetryTest, RetranscribeNeedsAnotherModelOrLanguage) {
    struct Case {
        const char* name;
        std::function<void(Meeting::Fields&)> change;
        bool allowed;
    };
    const Case cases[] = {
        {"same model and language", [](Meeting::Fields&) {}, false},
        {"transcript model never recorded", [](Meeting::Fields& f) { f.transcriptModelID.reset(); }, true},
        {"transcript language never recorded", [](Meeting::Fields& f) { f.transcriptLanguageID.reset(); }, true},
        {"other model", [](Meeting::Fields& f) { f.transcriptionModelID = TranscriptionModelID::whisperLargeV3; },
         true},
        {"failed meeting", [](Meeting::Fields& f) { f.status = MeetingStatus::failed; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting meeting = storeMeeting(MeetingStatus::completed, c.change);
        writeRecording(meeting.id());
        const auto failure = failureOf([&] { retranscribe.execute(meeting.id(), ignoreProgress); });
        EXPECT_EQ(failure, c.allowed ? std::nullopt : std::optional(MeetingFailure::Kind::invalidState));
        if (!c.allowed) {
            EXPECT_EQ(stored(meeting.id()), meeting);
        }
    }
}

// Unlike retry, a failing retranscription saves nothing, not even a processing or failed state, so
// the old transcript stays.
TEST_F(TranscriptionRetryTest, RetranscribeStoresNothingWhenItFails) {
    const Meeting meeting = reconfiguredMeeting();
    transcriber->failure = std::make_exception_ptr(std::runtime_error("The model could not be loaded"));
    EXPECT_EQ(failureOf([&] { retranscribe.execute(meeting.id(), ignoreProgress); }),
              MeetingFailure::Kind::transcription);
    EXPECT_EQ(stored(meeting.id()), meeting);
    EXPECT_EQ(workflow->operation(), std::nullopt);
}

TEST_F(TranscriptionRetryTest, RetranscribeChecksTheMeetingAgainAfterTranscribing) {
    struct Case {
        const char* name;
        std::function<Meeting(const Meeting&)> changeMeanwhile;
        bool stored;
    };
    const Case cases[] = {
        {"another language chosen",
         [](const Meeting& m) { return m.withTranscriptionLanguageID(TranscriptionLanguageID("fr")); }, false},
        {"another model chosen",
         [](const Meeting& m) { return m.withTranscriptionModelID(TranscriptionModelID::whisperLargeV3); }, false},
        {"no longer completed", [](const Meeting& m) { return m.withStatus(MeetingStatus::failed); }, false},
        {"renamed", [](const Meeting& m) { return m.withTitle("Renamed meanwhile"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting meeting = reconfiguredMeeting();
        transcriber->gate.close();
        // Gate arrivals are never reset and every case uses the same transcriber, so each case
        // waits for one more arrival than before.
        const int arrivals = transcriber->gate.arrivals();
        auto running =
            std::async(std::launch::async, [&] { return retranscribe.execute(meeting.id(), ignoreProgress); });
        ASSERT_TRUE(eventually([&] { return transcriber->gate.arrivals() > arrivals; }));
        const Meeting changed = c.changeMeanwhile(meeting);
        // The change is saved straight to the library while the transcriber is held, so the use
        // case must re-read the meeting before storing.
        library->saveMeeting(changed);
        transcriber->gate.open();
        if (c.stored) {
            EXPECT_EQ(running.get().title(), "Renamed meanwhile");
            EXPECT_EQ(stored(meeting.id()).transcript(), transcriber->transcript);
        } else {
            // Changing the language, the model or the status throws invalidState, and the meeting
            // stays as changed, without the new transcript. A rename alone lets the transcript be
            // stored with the new title.
            EXPECT_EQ(failureOf([&] { running.get(); }), MeetingFailure::Kind::invalidState);
            EXPECT_EQ(stored(meeting.id()), changed);
        }
        EXPECT_EQ(workflow->operation(), std::nullopt);
    }
}

TEST_F(TranscriptionRetryTest, RefusedWhileTheMeetingIsSummarizedOrReconfigured) {
    const Meeting meeting = reconfiguredMeeting();
    // A summarising operation or a configuration selection on this meeting makes retranscription
    // busy. The transcriber is never called.
    workflow->beginSummarizing(meeting.id());
    EXPECT_EQ(failureOf([&] { retranscribe.execute(meeting.id(), ignoreProgress); }), MeetingFailure::Kind::busy);
    workflow->endSummarizing(meeting.id());
    workflow->beginSelectingTranscriptionConfiguration(meeting.id());
    EXPECT_EQ(failureOf([&] { retranscribe.execute(meeting.id(), ignoreProgress); }), MeetingFailure::Kind::busy);
    EXPECT_TRUE(transcriber->calls().empty());
    EXPECT_EQ(workflow->operation(), std::nullopt);
}

} // namespace
} // namespace kestu
