/*
 * Checks starting a meeting. A start reads the default transcription model, language and summary
 * model, saves a new meeting as recording, claims the workflow's recording operation and starts
 * the recorder; a failure at any step leaves no stored meeting and no operation. Interruption
 * reports from the recorder drive a finalization through the shared workflow, which stores the
 * meeting as interrupted with a message built from the reason, the stop's failure and how much
 * audio was kept. When that save fails, the meeting stays recording in the store and the save is
 * retried until it succeeds. An optional unsaved-meetings store meanwhile lets the live list show
 * the meeting as already ended.
 */
#include "kestu/Workflow/StartMeetingUseCase.h"

#include "kestu/Model/Locale.h"
#include "kestu/Workflow/MeetingLibraryUseCases.h"
#include "WorkflowFixture.h"

#include <gtest/gtest.h>

namespace kestu {
namespace {

using testing::eventually;
using testing::failureOf;
using Kind = MeetingWorkflowState::OperationKind;

// The repository, recorder, defaults stores and workflow come from WorkflowFixture and are shared
// with the use case, so each test can steer and inspect them.
class StartMeetingTest : public testing::WorkflowFixture {
protected:
    // The same speechDefaults object fills two of the constructor's parameters.
    DefaultStartMeetingUseCase start{repository, recorder, aiDefaults, speechDefaults, speechDefaults, workflow};
    // A fixed start time, so the title and startedAt can be compared exactly.
    const Date now{1772357400};

    // Waits until the interruption's finalisation has moved the workflow on.
    bool settled(const MeetingID& id) {
        return eventually([&] { return !workflow->isBusy(id) && stored(id).status() != MeetingStatus::recording; });
    }
};

// Defaults are read at each start. A missing or unknown model falls back to parakeetTDTv3 with
// automatic language, and the saved language is also adapted to the model. For example, a saved de
// becomes en with parakeetTDT110M and automatic with parakeetTDTv3, while whisperSmall keeps de.
TEST_F(StartMeetingTest, NewMeetingTakesTheDefaults) {
    struct Case {
        std::optional<std::string> savedModel;
        std::optional<std::string> savedLanguage;
        TranscriptionModelID model;
        std::string language;
    };
    const Case cases[] = {
        {{}, {}, TranscriptionModelID::parakeetTDTv3, "automatic"},
        {"parakeetTDT110M", "de", TranscriptionModelID::parakeetTDT110M, "en"},
        {"parakeetTDTv3", "de", TranscriptionModelID::parakeetTDTv3, "automatic"},
        {"parakeetTDTJapanese", "en", TranscriptionModelID::parakeetTDTJapanese, "ja"},
        {"whisperSmall", "de", TranscriptionModelID::whisperSmall, "de"},
        {"no such model", "en", TranscriptionModelID::parakeetTDTv3, "automatic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.savedModel.value_or("(none)") + " / " + c.savedLanguage.value_or("(none)"));
        // Both keys are cleared first, so a value from the previous case cannot leak into this
        // one.
        defaults->remove(UserDefaultsTranscriptionModelSelectionStore::modelKey);
        defaults->remove(UserDefaultsTranscriptionModelSelectionStore::languageKey);
        if (c.savedModel) defaults->setString(UserDefaultsTranscriptionModelSelectionStore::modelKey, *c.savedModel);
        if (c.savedLanguage) {
            defaults->setString(UserDefaultsTranscriptionModelSelectionStore::languageKey, *c.savedLanguage);
        }
        const Meeting meeting = start.execute(now);
        EXPECT_EQ(meeting.transcriptionModelID(), c.model);
        EXPECT_EQ(meeting.transcriptionLanguageID().rawValue, c.language);
        // Frees the workflow so the next case's start is not refused as busy.
        workflow->finish(meeting.id());
    }
    // Nothing is written back.
    EXPECT_EQ(defaults->string(UserDefaultsTranscriptionModelSelectionStore::modelKey), "no such model");
}

// A new meeting has only its ID, default title, start time and recording status set. It is saved,
// the recorder starts once, and the workflow records that meeting.
TEST_F(StartMeetingTest, StoresARecordingMeetingAndStartsTheRecorder) {
    const Meeting meeting = start.execute(now);
    EXPECT_EQ(meeting.title(), defaultMeetingTitle(now, Locale::current()));
    EXPECT_EQ(meeting.startedAt(), now);
    EXPECT_EQ(meeting.status(), MeetingStatus::recording);
    EXPECT_EQ(meeting.duration(), 0);
    EXPECT_FALSE(meeting.endedAt() || meeting.recordingAssetName() || meeting.transcript() || meeting.summary() ||
                 meeting.failureMessage() || meeting.transcriptModelID() || meeting.transcriptLanguageID());
    EXPECT_EQ(meeting.summaryModelSelection(), std::nullopt);
    EXPECT_TRUE(meeting.speakerAssignments().empty());
    EXPECT_EQ(stored(meeting.id()), meeting);
    EXPECT_EQ(recorder->starts(), 1);
    EXPECT_EQ(workflow->operation(), (MeetingWorkflowState::OperationSnapshot{Kind::recording, meeting.id()}));

    // A second meeting cannot start while this one records.
    EXPECT_EQ(failureOf([&] { start.execute(now); }), MeetingFailure::Kind::busy);
    // The refused start saved nothing new and did not start the recorder again.
    EXPECT_EQ(library->fetchInterruptedMeetings().size(), 1u);
    EXPECT_EQ(recorder->starts(), 1);
}

// The saved default summary selection is copied onto the new meeting.
TEST_F(StartMeetingTest, NewMeetingTakesTheDefaultSummaryModel) {
    const AIModelSelection selection{AIProviderID("ollama"), AIModelID("qwen3:8b")};
    aiDefaults->saveDefaultSelection(selection);
    EXPECT_EQ(start.execute(now).summaryModelSelection(), selection);
}

// Any current operation, here the transcription of an unrelated meeting, refuses the start before
// anything is saved or recorded.
TEST_F(StartMeetingTest, RefusedWhileAnotherMeetingIsTranscribed) {
    workflow->beginTranscribing(MeetingID::random());
    EXPECT_EQ(failureOf([&] { start.execute(now); }), MeetingFailure::Kind::busy);
    EXPECT_TRUE(library->fetchInterruptedMeetings().empty());
    EXPECT_EQ(recorder->starts(), 0);
}

// Each failing step passes on its own MeetingFailure unchanged, description included, and what
// came before is undone: no meeting stays stored and the workflow is idle.
TEST_F(StartMeetingTest, FailedSaveOrRecorderStartLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        MeetingFailure expected;
    };
    const Case cases[] = {
        {"save fails",
         [&] { repository->beforeSave([](const MeetingID&) { throw MeetingFailure::storage("disk full"); }); },
         MeetingFailure::storage("disk full")},
        {"recorder refuses", [&] { recorder->startFailure = MeetingFailure::microphonePermission(); },
         MeetingFailure::microphonePermission()},
        {"capture cannot start",
         [&] { recorder->startFailure = MeetingFailure::recording("Could not connect to the sound server"); },
         MeetingFailure::recording("Could not connect to the sound server")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both failure hooks are reset, so each case fails only at its own step.
        repository->beforeSave({});
        recorder->startFailure.reset();
        c.arrange();
        try {
            start.execute(now);
            ADD_FAILURE() << "the start succeeded";
        } catch (const MeetingFailure& failure) {
            EXPECT_EQ(failure, c.expected);
            EXPECT_EQ(failure.description(), c.expected.description());
        }
        EXPECT_TRUE(library->fetchInterruptedMeetings().empty());
        EXPECT_EQ(workflow->operation(), std::nullopt);
    }
}

// An interruption stops the recorder and stores the meeting as interrupted, with the reason as its
// message, and starts no transcription.
TEST_F(StartMeetingTest, InterruptionStoresTheMeetingInterrupted) {
    const Meeting meeting = start.execute(now);
    recorder->interrupt("The default microphone changed");
    ASSERT_TRUE(settled(meeting.id()));
    const Meeting interrupted = stored(meeting.id());
    EXPECT_EQ(interrupted.status(), MeetingStatus::interrupted);
    EXPECT_EQ(interrupted.failureMessage(), "The default microphone changed");
    EXPECT_EQ(interrupted.recordingAssetName(), "recording.m4a");
    // The asset name and duration come from the fixture recorder's stop result.
    EXPECT_EQ(interrupted.duration(), 42.5);
    EXPECT_TRUE(interrupted.endedAt());
    EXPECT_EQ(workflow->operation(), std::nullopt);
    EXPECT_TRUE(transcriber->calls().empty());
}

// When the stop itself fails, no audio is kept. The message then joins three texts, each ended by
// a period: the reason, the sentence that the meeting could not be recorded, and the stop's text.
TEST_F(StartMeetingTest, InterruptionWhoseStopFailsKeepsBothTexts) {
    const Meeting meeting = start.execute(now);
    recorder->stopFailure = MeetingFailure::recording("No audio was captured");
    recorder->interrupt("The system audio service restarted");
    ASSERT_TRUE(settled(meeting.id()));
    const Meeting interrupted = stored(meeting.id());
    EXPECT_EQ(interrupted.status(), MeetingStatus::interrupted);
    EXPECT_EQ(interrupted.failureMessage(),
              "The system audio service restarted. The meeting could not be recorded. No audio was captured");
    EXPECT_EQ(interrupted.recordingAssetName(), std::nullopt);
    EXPECT_EQ(interrupted.duration(), 0);
}

// The message says why the recording ended and how much of it was kept; the stop's failure is
// not told as a meeting that could not be recorded, nor twice when the reason names it already.
// When the disk refused the write, it says so in plain words; other failures are told as they are.
TEST_F(StartMeetingTest, InterruptionWhoseStopFailsKeepsTheAudioWrittenBefore) {
    struct Case {
        const char* reason;
        MeetingFailure stopFailure;
        std::optional<double> kept;
        const char* message;
    };
    // The kept time is shown as mm:ss, or h:mm:ss from one hour up, with fractions dropped: 15.5
    // reads 00:15, 61 reads 01:01, and 3725.9 reads 01:02:05. When the reason already contains the
    // stop's text, as in the first four cases, that text is not repeated; in the fifth it differs,
    // so it is appended.
    const std::string writeFailed = "Could not write meeting audio (FFmpeg -28)";
    // The disk error attached here picks which plain-words sentence follows the failure's text.
    const auto refused = [](const std::string& text, DiskWriteError error) {
        return MeetingFailure::recording(text).withDiskWriteError(error);
    };
    const Case cases[] = {
        {"Audio encoding stopped: Could not write meeting audio (FFmpeg -28)",
         refused(writeFailed, DiskWriteError::full), 15.5,
         "Audio encoding stopped: Could not write meeting audio (FFmpeg -28). The disk is full: free some space "
         "before recording again. The recording up to 00:15 was kept"},
        {"Audio encoding stopped: Could not write meeting audio (FFmpeg -122)",
         refused("Could not write meeting audio (FFmpeg -122)", DiskWriteError::quotaExceeded), 2,
         "Audio encoding stopped: Could not write meeting audio (FFmpeg -122). Your disk quota is used up: free "
         "some space before recording again. The recording up to 00:02 was kept"},
        {"Audio encoding stopped: Could not write meeting audio (FFmpeg -30)",
         refused("Could not write meeting audio (FFmpeg -30)", DiskWriteError::readOnly), 61,
         "Audio encoding stopped: Could not write meeting audio (FFmpeg -30). The disk is read-only: make it "
         "writable before recording again. The recording up to 01:01 was kept"},
        {"Audio encoding stopped: Could not write meeting audio (FFmpeg -5)",
         refused("Could not write meeting audio (FFmpeg -5)", DiskWriteError::inputOutput), 9,
         "Audio encoding stopped: Could not write meeting audio (FFmpeg -5). The disk reported a write error: "
         "check it before recording again. The recording up to 00:09 was kept"},
        {"The default microphone changed",
         refused("Could not finalize the meeting audio file (FFmpeg -28)", DiskWriteError::full), 3725.9,
         "The default microphone changed. Could not finalize the meeting audio file (FFmpeg -28). The disk is "
         "full: free some space before recording again. The recording up to 01:02:05 was kept"},
        // Nothing of it was kept: the stop's failure is told as the recording's.
        {"Audio encoding stopped: Could not write meeting audio (FFmpeg -28)",
         refused(writeFailed, DiskWriteError::full), std::nullopt,
         "Audio encoding stopped: Could not write meeting audio (FFmpeg -28). The meeting could not be recorded. "
         "Could not write meeting audio (FFmpeg -28). The disk is full: free some space before recording again"},
        // Failures that are not the disk's refusal read as before.
        {"Audio encoding stopped: Could not write meeting audio (FFmpeg -22)",
         MeetingFailure::recording("Could not write meeting audio (FFmpeg -22)"), 15.5,
         "Audio encoding stopped: Could not write meeting audio (FFmpeg -22). The recording up to 00:15 was kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case starts a new meeting; the previous one has settled, so the workflow is free
        // again.
        const Meeting meeting = start.execute(now);
        recorder->stopFailure = c.stopFailure;
        // When kept is set, the recorder's stop still hands back the audio written before the
        // failure.
        recorder->kept = c.kept ? std::optional(MeetingRecordingResult{*c.kept, "recording.m4a"}) : std::nullopt;
        recorder->interrupt(c.reason);
        ASSERT_TRUE(settled(meeting.id()));
        const Meeting interrupted = stored(meeting.id());
        EXPECT_EQ(interrupted.status(), MeetingStatus::interrupted);
        EXPECT_EQ(interrupted.recordingAssetName(), c.kept ? std::optional<std::string>("recording.m4a") : std::nullopt);
        EXPECT_EQ(interrupted.duration(), c.kept.value_or(0));
        EXPECT_EQ(interrupted.failureMessage(), c.message);
    }
}

// Two reports arriving while the stop is held join one finalization, so the recorder stops only
// once.
TEST_F(StartMeetingTest, TwoInterruptionReportsFinalizeOnce) {
    const Meeting meeting = start.execute(now);
    // Holding the stop keeps the first finalization running until the second report has joined it,
    // which shows as two callers.
    recorder->stopGate.close();
    recorder->interrupt("The selected microphone became unavailable");
    recorder->interrupt("The default microphone changed");
    ASSERT_TRUE(eventually([&] { return workflow->finalizationCallerCount() == 2; }));
    recorder->stopGate.open();
    ASSERT_TRUE(settled(meeting.id()));
    EXPECT_EQ(recorder->stops(), 1);
    // Whichever report reached the workflow first gave its text.
    const std::string message = stored(meeting.id()).failureMessage().value_or("");
    EXPECT_TRUE(message == "The selected microphone became unavailable" || message == "The default microphone changed")
        << message;
}

TEST_F(StartMeetingTest, InterruptionAfterTheStopChangesNothing) {
    const Meeting meeting = start.execute(now);
    workflow->finish(meeting.id());
    const Meeting processing = meeting.withStatus(MeetingStatus::processing);
    // Saved as processing, so any overwrite by the interruption would show in the comparison
    // below.
    library->saveMeeting(processing);
    recorder->interrupt("The default microphone changed");
    // The refused finalisation leaves no trace; a later recording is not disturbed by it.
    const Meeting next = start.execute(now);
    EXPECT_EQ(stored(meeting.id()), processing);
    EXPECT_EQ(workflow->operation(), (MeetingWorkflowState::OperationSnapshot{Kind::recording, next.id()}));
    EXPECT_EQ(recorder->stops(), 0);
}

// The library cannot be written (a full disk ended the recording): the meeting stays recording, so
// that the user's Stop works, and once there is room again it ends as interrupted by itself.
TEST_F(StartMeetingTest, FailedInterruptionFinalizationLeavesTheMeetingRecordingUntilItCanBeSaved) {
    const Meeting meeting = start.execute(now);
    repository->beforeSave([](const MeetingID&) { throw MeetingFailure::storage("disk full"); });
    recorder->interrupt("Audio encoding stopped: Could not write meeting audio (No space left on device)");
    // The failed save ends the finalization with no callers left, and the workflow goes back to
    // recording the meeting, as in the workflow tests; the recorder was still stopped.
    ASSERT_TRUE(eventually([&] { return recorder->stops() >= 1 && workflow->finalizationCallerCount() == 0; }));
    ASSERT_TRUE(eventually([&] {
        return workflow->operation() == MeetingWorkflowState::OperationSnapshot{Kind::recording, meeting.id()};
    }));
    EXPECT_EQ(stored(meeting.id()).status(), MeetingStatus::recording);

    repository->beforeSave({});  // room again
    // The save is retried by itself and not at once, hence the long wait.
    ASSERT_TRUE(eventually([&] { return stored(meeting.id()).status() == MeetingStatus::interrupted; }, std::chrono::seconds(60)));
    EXPECT_EQ(stored(meeting.id()).failureMessage(),
              "Audio encoding stopped: Could not write meeting audio (No space left on device)");
    // Once the meeting is saved, the workflow lets it go.
    ASSERT_TRUE(eventually([&] { return !workflow->isBusy(meeting.id()); }));
}

// The same, seen in the list: the meeting shows at once that it ended, why, and that it waits for
// space, and its end time is the one it ended at, whenever it is saved. No retry is offered before
// it is saved (the meeting names no recording yet).
TEST_F(StartMeetingTest, AMeetingThatCannotBeSavedIsListedAsEndedUntilItIs) {
    const std::string reason = "Audio encoding stopped: Could not write meeting audio (No space left on device)";
    // The starting use case and the list observer share this store, so the list can show a meeting
    // the repository does not hold yet.
    auto unsaved = std::make_shared<UnsavedMeetings>();
    DefaultStartMeetingUseCase starting{repository, recorder, aiDefaults, speechDefaults, speechDefaults, workflow, unsaved};
    std::mutex mutex;
    std::vector<Meeting> listed;
    // The callback and shown both touch listed, so both lock the mutex.
    LiveListSubscription subscription = DefaultObserveMeetingsUseCase(repository, unsaved).execute(
        [&](const std::vector<Meeting>& meetings) {
            std::lock_guard lock(mutex);
            listed = meetings;
        },
        [](const MeetingFailure& failure) { ADD_FAILURE() << failure.description(); });
    const auto shown = [&](const MeetingID& id) -> std::optional<Meeting> {
        std::lock_guard lock(mutex);
        for (const Meeting& meeting : listed) {
            if (meeting.id() == id) return meeting;
        }
        return std::nullopt;
    };

    const Meeting meeting = starting.execute(now);
    // Waits until the list shows the meeting before saves are made to fail.
    ASSERT_TRUE(eventually([&] { return shown(meeting.id()).has_value(); }));
    repository->beforeSave([](const MeetingID&) { throw MeetingFailure::storage("database or disk is full"); });
    recorder->interrupt(reason);
    ASSERT_TRUE(eventually([&] { return shown(meeting.id())->status() != MeetingStatus::recording; }))
        << "the list still shows the meeting recording";
    const Meeting waiting = *shown(meeting.id());
    EXPECT_EQ(waiting.status(), MeetingStatus::interrupted);
    // The message appends to the reason the sentence that the save failed, the store's text and
    // the waiting-for-space sentence. The repository meanwhile still holds the meeting as
    // recording.
    EXPECT_EQ(waiting.failureMessage(), reason + ". The meeting could not be saved. database or disk is full. " +
                                            DefaultStartMeetingUseCase::waitingForSpaceMessage);
    EXPECT_EQ(waiting.duration(), recorder->result.duration);
    EXPECT_TRUE(waiting.endedAt());
    EXPECT_FALSE(waiting.canRetryTranscription());
    EXPECT_EQ(stored(meeting.id()).status(), MeetingStatus::recording);
    // It is tried again meanwhile, and the list keeps saying the same.
    const int saves = repository->saves();
    // Two more save attempts show the retries go on, while the listed meeting, end time included,
    // does not change.
    ASSERT_TRUE(eventually([&] { return repository->saves() >= saves + 2; }));
    EXPECT_EQ(shown(meeting.id()), waiting);

    repository->beforeSave({});  // space was freed
    ASSERT_TRUE(eventually([&] { return stored(meeting.id()).status() == MeetingStatus::interrupted; }));
    ASSERT_TRUE(eventually([&] { return !workflow->isBusy(meeting.id()) && shown(meeting.id()) == stored(meeting.id()); }))
        << "the list does not show the meeting as saved";
    const Meeting saved = stored(meeting.id());
    // Once saved, the message is only the reason, and the end time is the one shown while waiting,
    // not the time of the save.
    EXPECT_EQ(saved.failureMessage(), reason);
    EXPECT_EQ(saved.endedAt(), waiting.endedAt());
    EXPECT_EQ(saved.recordingAssetName(), recorder->result.assetName);
    // The saved meeting now names the recorder's asset, so transcription can be retried.
    EXPECT_TRUE(saved.canRetryTranscription());
    // Let go of once the save is done, which the workflow already no longer waits for.
    EXPECT_TRUE(eventually([&] { return !unsaved->meeting(meeting.id()); })) << "the unsaved meeting is still kept";
}

} // namespace
} // namespace kestu
