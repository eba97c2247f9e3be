/*
 * Tests the meeting library use cases: recovering meetings left unfinished, renaming, and
 * deleting. Recovery turns each processing or recording meeting into an interrupted one. Its
 * failure message and recording depend on whether a playable recording is on disk. It also removes
 * leftover partial copies, leaves the meeting of an operation still running alone, and stops at
 * the first failed save. Deletion removes the row and the meeting's folder, refuses busy or
 * unfinished meetings, and stays consistent when another process deletes the same meeting. Rename
 * trims titles and refuses blank ones.
 */
#include "kestu/Workflow/MeetingLibraryUseCases.h"

#include "kestu/Workflow/TranscriptionRetryUseCases.h"
#include "support/AnotherProcess.h"
#include "support/CutRecording.h"
#include "WorkflowFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kestu {
namespace {

using testing::failureOf;

class MeetingLibraryTest : public testing::WorkflowFixture {
protected:
    // This recovery has no workflow state; the test that needs one builds its own.
    DefaultRecoverInterruptedMeetingsUseCase recover{repository, assets};
    DefaultRenameMeetingUseCase rename{repository};
    DefaultDeleteMeetingUseCase remove{repository, assets, workflow};

    // Start times differ between meetings so the order recovery handles them in can be checked. A
    // meeting still recording gets no end time, duration or recording name, as it would before
    // audio is finalized.
    Meeting leftUnfinished(MeetingStatus status, double startedAt) {
        return storeMeeting(status, [&](Meeting::Fields& fields) {
            fields.startedAt = Date(startedAt);
            if (status == MeetingStatus::recording) {
                fields.endedAt.reset();
                fields.duration = 0;
                fields.recordingAssetName.reset();
            }
        });
    }
};

// Only the processing meeting has a recording written, which decides the two different messages
// below.
TEST_F(MeetingLibraryTest, RecoveryTellsWhetherTheRecordingSurvived) {
    const Meeting processing = leftUnfinished(MeetingStatus::processing, 1772357400);
    const Meeting recording = leftUnfinished(MeetingStatus::recording, 1772361000);
    const Meeting completed = storeMeeting(MeetingStatus::completed);
    writeRecording(processing.id());

    recover.execute();

    EXPECT_EQ(stored(processing.id()),
              processing.withStatus(MeetingStatus::interrupted)
                  .withFailureMessage("The previous session ended before transcription completed"));
    EXPECT_EQ(stored(recording.id()),
              recording.withStatus(MeetingStatus::interrupted)
                  .withFailureMessage("The previous recording ended unexpectedly before audio was finalized"));
    EXPECT_EQ(stored(completed.id()), completed);
    EXPECT_TRUE(stored(processing.id()).canRetryTranscription());
    // The completed meeting is left unchanged.
    EXPECT_TRUE(library->fetchInterruptedMeetings().empty());
}

// A process killed mid-meeting leaves its recording readable up to the last fragment written:
// recovery names it, with how long it plays, so that the interrupted meeting plays and its
// transcription can be retried. A damaged file or none leaves the meeting without a recording.
TEST_F(MeetingLibraryTest, RecoveryNamesARecordingThatStillPlays) {
    // Three recording meetings, all without a recording name: one with a cut recording, one with
    // an unplayable file and one with nothing.
    const Meeting cut = leftUnfinished(MeetingStatus::recording, 1772357400);
    const Meeting damaged = leftUnfinished(MeetingStatus::recording, 1772361000);
    const Meeting none = leftUnfinished(MeetingStatus::recording, 1772364600);
    assets->prepareMeetingFolder(cut.id());
    testing::writeCutRecording(assets->meetingFolder(cut.id()) / MeetingAssetStore::recordingFileName, 3.5, 700);
    writeRecording(damaged.id());

    recover.execute();

    const Meeting recovered = stored(cut.id());
    // The expected meeting takes its duration from the recovered one, since the exact value
    // depends on what reached the disk; the bounds below check it.
    EXPECT_EQ(recovered, cut.withStatus(MeetingStatus::interrupted)
                             .withFailureMessage("The previous session ended before transcription completed")
                             .withRecordingAssetName("recording.m4a")
                             .withDuration(recovered.duration()));
    // Fragments of a second each: the two whole ones written before the kill, and the packets of
    // the third that made it to the disk.
    EXPECT_GT(recovered.duration(), 2.0);
    EXPECT_LT(recovered.duration(), 3.0);
    EXPECT_EQ(stored(damaged.id()),
              damaged.withStatus(MeetingStatus::interrupted)
                  .withFailureMessage("The previous session ended before transcription completed"));
    EXPECT_EQ(stored(none.id()),
              none.withStatus(MeetingStatus::interrupted)
                  .withFailureMessage("The previous recording ended unexpectedly before audio was finalized"));
    // The damaged meeting gets the same message as the cut one, but without a recording name it
    // cannot be retried.
    EXPECT_FALSE(stored(damaged.id()).canRetryTranscription());

    ASSERT_TRUE(recovered.canRetryTranscription());
    // A retry on the recovered meeting runs to completion, showing the named recording is usable.
    DefaultRetryMeetingTranscriptionUseCase retry{repository, assets, transcriber, workflow};
    EXPECT_EQ(retry.execute(cut.id(), [](TranscriptionProgress) {}).status(), MeetingStatus::completed);
}

// Recovery can run again in a process that already records (the library's first load failed and
// is retried): the meeting of the running operation is not this run's leftover.
TEST_F(MeetingLibraryTest, RecoveryGivenTheWorkflowSkipsTheRunningOperationsMeeting) {
    const Meeting leftover = leftUnfinished(MeetingStatus::processing, 1772357400);
    const Meeting running = leftUnfinished(MeetingStatus::recording, 1772361000);
    // The workflow marks this meeting as recording, and its partial file stands for audio still
    // being written.
    workflow->beginRecording(running.id());
    assets->prepareMeetingFolder(running.id());
    const auto partial = assets->meetingFolder(running.id()) / ".recording.partial.m4a";
    std::ofstream(partial) << "being written";

    // Only recovery built with the workflow can tell the running meeting apart.
    DefaultRecoverInterruptedMeetingsUseCase{repository, assets, workflow}.execute();

    EXPECT_EQ(stored(running.id()), running);
    EXPECT_TRUE(std::filesystem::exists(partial)) << "the running recording's files are left alone";
    EXPECT_EQ(stored(leftover.id()).status(), MeetingStatus::interrupted);
}

// A process killed while it rewrote the finished recording leaves the half-written copy, as large
// as the recording, beside it. The meeting never stops again, so recovery removes the copy; the
// recording itself stays.
TEST_F(MeetingLibraryTest, RecoveryAndDeletionRemoveALeftoverPartialRecording) {
    // kept has a finished recording, while lost has only the partial copy.
    const Meeting kept = leftUnfinished(MeetingStatus::processing, 1772357400);
    const Meeting lost = leftUnfinished(MeetingStatus::recording, 1772361000);
    writeRecording(kept.id());
    assets->prepareMeetingFolder(lost.id());
    for (const Meeting& meeting : {kept, lost}) {
        std::ofstream(assets->meetingFolder(meeting.id()) / ".recording.partial.m4a") << "half a copy";
    }

    recover.execute();

    for (const Meeting& meeting : {kept, lost}) {
        // The partial copy goes, but the meeting folder stays.
        EXPECT_FALSE(std::filesystem::exists(assets->meetingFolder(meeting.id()) / ".recording.partial.m4a"));
        EXPECT_TRUE(std::filesystem::is_directory(assets->meetingFolder(meeting.id())));
    }
    EXPECT_TRUE(assets->recordingExists(kept.id()));
    EXPECT_EQ(stored(kept.id()).failureMessage(), "The previous session ended before transcription completed");
    // Only a partial copy was left: the recording counts as lost.
    EXPECT_EQ(stored(lost.id()).failureMessage(), "The previous recording ended unexpectedly before audio was finalized");

    // A partial copy found later goes with the folder when the meeting is deleted.
    std::ofstream(assets->meetingFolder(kept.id()) / ".recording.partial.m4a") << "half a copy";
    remove.execute(kept.id());
    EXPECT_FALSE(std::filesystem::exists(assets->meetingFolder(kept.id())));
}

// Both a storage failure and any other exception thrown while saving come out as a storage
// MeetingFailure with the same prefix.
TEST_F(MeetingLibraryTest, RecoverySaveFailureStopsTheRunWithOnePrefix) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string expected;
    };
    const Case cases[] = {
        {"storage failure", [] { throw MeetingFailure::storage("disk full"); },
         "The meeting could not be saved. disk full"},
        {"other error", [] { throw std::runtime_error("disk full"); }, "The meeting could not be saved. disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The older meeting starts earlier, so a newest-first run reaches it second.
        const Meeting older = leftUnfinished(MeetingStatus::processing, 1772357400);
        const Meeting newer = leftUnfinished(MeetingStatus::recording, 1772361000);
        // The hook runs before each save and throws only for the older meeting.
        repository->beforeSave([&](const MeetingID& id) {
            if (id == older.id()) c.fail();
        });
        try {
            recover.execute();
            ADD_FAILURE() << "the recovery succeeded";
        } catch (const MeetingFailure& failure) {
            EXPECT_EQ(failure.kind(), MeetingFailure::Kind::storage);
            EXPECT_EQ(failure.description(), c.expected);
        }
        // Newest first: the newer meeting was handled before the failure.
        EXPECT_EQ(stored(newer.id()).status(), MeetingStatus::interrupted);
        EXPECT_EQ(stored(older.id()), older);
        // With the hook cleared, recovery runs again to completion, so no meeting of this case is
        // left unfinished for the next.
        repository->beforeSave({});
        recover.execute();
    }
}

// Rename is allowed even for a meeting still recording.
TEST_F(MeetingLibraryTest, RenameTrimsTheTitle) {
    const Meeting meeting = storeMeeting(MeetingStatus::recording);
    rename.execute(meeting.id(), "  Board meeting\n");
    EXPECT_EQ(stored(meeting.id()), meeting.withTitle("Board meeting"));

    // A title that is all whitespace trims to nothing and is refused, leaving the earlier title.
    EXPECT_EQ(failureOf([&] { rename.execute(meeting.id(), " \t\n "); }), MeetingFailure::Kind::invalidState);
    EXPECT_EQ(stored(meeting.id()).title(), "Board meeting");
    EXPECT_EQ(failureOf([&] { rename.execute(MeetingID::random(), "Anything"); }),
              MeetingFailure::Kind::invalidState);
}

// The meeting's whole folder goes, not just the recording file.
TEST_F(MeetingLibraryTest, DeleteRemovesTheRowAndTheRecording) {
    const Meeting meeting = storeMeeting(MeetingStatus::failed);
    writeRecording(meeting.id());
    remove.execute(meeting.id());
    EXPECT_EQ(library->fetchMeeting(meeting.id()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(assets->meetingFolder(meeting.id())));
}

// Environment variables that hand the child process the database path and the meeting id.
constexpr const char* otherLibraryVariable = "KESTU_TEST_OTHER_LIBRARY";
constexpr const char* otherMeetingVariable = "KESTU_TEST_OTHER_MEETING";

// Run in another process by the test below: the meeting's delete in another Kestu.
TEST(MeetingLibraryInAnotherProcess, DeletesTheMeeting) {
    const char* library = std::getenv(otherLibraryVariable);
    const char* meeting = std::getenv(otherMeetingVariable);
    // Run normally, without the variables, the test skips.
    if (!library || !meeting) GTEST_SKIP() << "run by MeetingLibraryTest.ADeleteOfAMeetingAnotherProcessDeletedLeavesTheListAsTheDatabaseIs";
    // Deletes the row directly through the repository on the same database file, not through the
    // delete use case.
    SQLiteMeetingRepository(AppDatabase::open(library)->writer()).deleteMeeting(MeetingID{*UUID::parse(meeting)});
}

// Two processes delete one meeting: another process deletes it before this one fetched it (the
// delete is refused) or between this one's fetch and its delete (which finds no row). Either way
// this process's list then shows what the database holds.
TEST_F(MeetingLibraryTest, ADeleteOfAMeetingAnotherProcessDeletedLeavesTheListAsTheDatabaseIs) {
    // Deleting first makes the use case find no meeting and report invalidState. Deleting between
    // fetch and delete makes the row delete find nothing, with no failure.
    const struct {
        const char* name;
        bool beforeTheFetch;
        std::optional<MeetingFailure::Kind> failure;
    } cases[] = {
        {"before this process fetched it", true, MeetingFailure::Kind::invalidState},
        {"between this process's fetch and its delete", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting kept = storeMeeting(MeetingStatus::completed);
        const Meeting deleted = storeMeeting(MeetingStatus::failed);
        // The observer's callback and the test's reads share lists under this mutex.
        std::mutex mutex;
        std::vector<std::vector<MeetingID>> lists;
        const auto listed = [&] {
            std::lock_guard lock(mutex);
            // The latest list published, or empty before the first.
            return lists.empty() ? std::vector<MeetingID>{} : lists.back();
        };
        LiveListSubscription subscription = library->observeMeetings(
            [&](const std::vector<Meeting>& meetings) {
                std::vector<MeetingID> ids;
                for (const Meeting& meeting : meetings) ids.push_back(meeting.id());
                // Sorted so that lists compare by content, not by order.
                std::sort(ids.begin(), ids.end());
                std::lock_guard lock(mutex);
                lists.push_back(std::move(ids));
            },
            [](const MeetingFailure& failure) { ADD_FAILURE() << failure.description(); });
        // Waits for the first list holding both meetings before any delete.
        ASSERT_TRUE(testing::eventually([&] { return listed().size() == 2; }));

        const auto deleteInAnotherProcess = [&] {
            // Starts the test above in a child process, pointing it at the fixture's database file
            // and logging its output to other.log.
            const auto other = testing::runTestInAnotherProcess(
                "MeetingLibraryInAnotherProcess.DeletesTheMeeting",
                {std::string(otherLibraryVariable) + "=" + (folder / "Kestu" / "kestu.sqlite").string(),
                 std::string(otherMeetingVariable) + "=" + deleted.id().rawValue.uuidString()},
                folder / "other.log");
            ASSERT_EQ(other.status, 0) << other.output;
        };
        if (c.beforeTheFetch) {
            deleteInAnotherProcess();
        } else {
            // The hook runs inside the use case after its fetch and before its row delete.
            repository->beforeDelete([&](const MeetingID&) { deleteInAnotherProcess(); });
        }
        EXPECT_EQ(failureOf([&] { remove.execute(deleted.id()); }), c.failure);
        // Cleared so that the cleanup delete of kept runs normally.
        repository->beforeDelete({});
        // The list must end up holding only kept, the database's contents, even though another
        // process made the delete.
        EXPECT_TRUE(testing::eventually([&] { return listed() == std::vector<MeetingID>{kept.id()}; }))
            << "the list still holds " << listed().size() << " meetings";
        // Cancelling and deleting kept leaves the list empty, so the next case's check for two
        // meetings counts only its own pair.
        subscription.cancel();
        remove.execute(kept.id());
    }
}

TEST_F(MeetingLibraryTest, DeleteRefusesBusyAndUnfinishedMeetings) {
    struct Case {
        const char* name;
        MeetingStatus status;
        std::function<void(MeetingWorkflowState&, const MeetingID&)> busy;
    };
    const Case cases[] = {
        {"being summarised", MeetingStatus::completed, [](auto& w, const auto& id) { w.beginSummarizing(id); }},
        {"being reconfigured", MeetingStatus::completed,
         [](auto& w, const auto& id) { w.beginSelectingTranscriptionConfiguration(id); }},
        {"being transcribed", MeetingStatus::failed, [](auto& w, const auto& id) { w.beginTranscribing(id); }},
        {"left processing", MeetingStatus::processing, [](auto&, const auto&) {}},
        {"left recording", MeetingStatus::recording, [](auto&, const auto&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own workflow state, so a busy mark never leaks into the next case.
        MeetingWorkflowState fresh;
        DefaultDeleteMeetingUseCase removeWith{repository, assets,
                                               std::shared_ptr<MeetingWorkflowState>(&fresh, [](auto*) {})};
        const Meeting meeting = storeMeeting(c.status);
        writeRecording(meeting.id());
        c.busy(fresh, meeting.id());
        // Refused cases keep both the row and the recording.
        EXPECT_EQ(failureOf([&] { removeWith.execute(meeting.id()); }), MeetingFailure::Kind::invalidState);
        EXPECT_EQ(stored(meeting.id()), meeting);
        EXPECT_TRUE(assets->recordingExists(meeting.id()));
    }
    // An unknown id is invalidState here too.
    EXPECT_EQ(failureOf([&] { remove.execute(MeetingID::random()); }), MeetingFailure::Kind::invalidState);
}

TEST_F(MeetingLibraryTest, FailedRowDeletionKeepsTheRecording) {
    const Meeting meeting = storeMeeting(MeetingStatus::completed);
    writeRecording(meeting.id());
    // Every row delete throws a storage failure.
    repository->beforeDelete([](const MeetingID&) { throw MeetingFailure::storage("database is locked"); });
    EXPECT_EQ(failureOf([&] { remove.execute(meeting.id()); }), MeetingFailure::Kind::storage);
    EXPECT_EQ(stored(meeting.id()), meeting);
    // The recording survives a failed row delete, so files are not removed before the row is.
    EXPECT_TRUE(assets->recordingExists(meeting.id()));
}

} // namespace
} // namespace kestu
