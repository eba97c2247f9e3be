// The world of the workflow tests: the real library database and recording folders in a
// temporary folder, the real user-defaults stores, one workflow state, and fakes for the
// recorder, transcriber, registry, summary generator and speech-model manager.
#pragma once

#include "kestu/AI/AIModelSelectionStore.h"
#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Storage/AppDatabase.h"
#include "kestu/Storage/SQLiteMeetingRepository.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "kestu/Workflow/MeetingWorkflowState.h"
#include "platform/defaults/UserDefaults.h"
#include "support/Eventually.h"
#include "support/TemporaryDirectory.h"
#include "WorkflowFakes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace kestu::testing {

// The kind of MeetingFailure that `action` threw, or nothing when it threw none.
inline std::optional<MeetingFailure::Kind> failureOf(const std::function<void()>& action) {
    // Only a MeetingFailure is caught and turned into its kind; any other exception passes out to
    // the test.
    try {
        action();
    } catch (const MeetingFailure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

// Each test gets a fresh fixture, and members are built in declaration order, so every member can
// use the ones above it. The database and the recordings live in this test's temporary folder. The
// two selection stores share one defaults object over the same file.
class WorkflowFixture : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    // This relies on `folder` being declared first, so the temporary directory exists before the
    // database path is built from it.
    std::shared_ptr<AppDatabase> database = AppDatabase::open(folder / "Kestu" / "kestu.sqlite");
    std::shared_ptr<SQLiteMeetingRepository> library = std::make_shared<SQLiteMeetingRepository>(database->writer());
    // The repository is built over the same `library` instance that `storeMeeting` and `stored`
    // use directly.
    std::shared_ptr<FaultyRepository> repository = std::make_shared<FaultyRepository>(library);
    std::shared_ptr<MeetingAssetStore> assets = std::make_shared<MeetingAssetStore>(folder / "Kestu" / "Meetings");
    std::shared_ptr<platform::defaults::UserDefaults> defaults =
        std::make_shared<platform::defaults::UserDefaults>(folder / "defaults.json");
    std::shared_ptr<UserDefaultsTranscriptionModelSelectionStore> speechDefaults =
        std::make_shared<UserDefaultsTranscriptionModelSelectionStore>(defaults);
    std::shared_ptr<UserDefaultsAIModelSelectionStore> aiDefaults =
        std::make_shared<UserDefaultsAIModelSelectionStore>(defaults);
    std::shared_ptr<MeetingWorkflowState> workflow = std::make_shared<MeetingWorkflowState>();
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<FakeSummaryGenerator> generator = std::make_shared<FakeSummaryGenerator>();
    std::shared_ptr<FakeModelManager> modelManager = std::make_shared<FakeModelManager>();

    // This body runs before any member is destroyed, so the recorder and everything it may reach
    // are still alive when its handler is forgotten.
    ~WorkflowFixture() override { recorder->forgetHandler(); }

    // A finished meeting with a recording, stored; `change` adjusts it first.
    Meeting storeMeeting(MeetingStatus status, const std::function<void(Meeting::Fields&)>& change = {}) {
        // The id is random, so each call stores a new meeting. The duration matches endedAt minus
        // startedAt: 1772361000 - 1772357400 = 3600.
        Meeting::Fields fields{
            .id = MeetingID::random(),
            .title = "Design review",
            .startedAt = Date(1772357400),
            .endedAt = Date(1772361000),
            .duration = 3600,
            .status = status,
            .recordingAssetName = "recording.m4a",
            .transcriptionModelID = TranscriptionModelID::whisperSmall,
            .transcriptionLanguageID = TranscriptionLanguageID("en"),
        };
        // A completed meeting carries the fake transcriber's transcript and records the same model
        // and language it was set to be transcribed with.
        if (status == MeetingStatus::completed) {
            fields.transcript = transcriber->transcript;
            fields.transcriptModelID = fields.transcriptionModelID;
            fields.transcriptLanguageID = fields.transcriptionLanguageID;
        }
        // Only failed and interrupted meetings get a failure message; every other status keeps the
        // default.
        if (status == MeetingStatus::failed || status == MeetingStatus::interrupted) {
            fields.failureMessage = "The default microphone changed";
        }
        // `change` runs after the status-based defaults, so it can override them; an empty
        // function is skipped.
        if (change) change(fields);
        const Meeting meeting(fields);
        // The meeting is saved straight to the library, bypassing `repository`.
        library->saveMeeting(meeting);
        return meeting;
    }

    // Writes a recording file into the meeting's folder.
    void writeRecording(const MeetingID& id) {
        // The folder is prepared first so the ofstream can create the file inside it.
        assets->prepareMeetingFolder(id);
        std::ofstream(assets->meetingFolder(id) / MeetingAssetStore::recordingFileName) << "audio";
    }

    Meeting stored(const MeetingID& id) {
        const std::optional<Meeting> meeting = library->fetchMeeting(id);
        // A missing meeting throws, so the test fails with a message instead of dereferencing an
        // empty optional.
        if (!meeting) throw std::runtime_error("the meeting is not stored");
        return *meeting;
    }
};

} // namespace kestu::testing
