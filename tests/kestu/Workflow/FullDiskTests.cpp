// A disk that fills up at any point of a meeting's life: at each write of the recording (its
// start, its fragments, its finishing) and of the library (the meeting's saves), in turn, every
// write from that one on fails. Whatever write it was, once space is free again and Kestu starts
// anew, the meeting that started is in the library with the audio that reached the disk, and a
// meeting that could not start left nothing behind.

#include "kestu/AI/AIModelSelectionStore.h"
#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "kestu/Storage/AppDatabase.h"
#include "kestu/Storage/SQLiteMeetingRepository.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "kestu/Workflow/MeetingLibraryUseCases.h"
#include "kestu/Workflow/StartMeetingUseCase.h"
#include "kestu/Workflow/StopMeetingUseCase.h"
#include "platform/defaults/UserDefaults.h"
#include "support/Eventually.h"
#include "support/InjectedWriteFailure.h"
#include "support/PulseTestSupport.h"
#include "support/TemporaryDirectory.h"
#include "../Audio/RecorderTestSupport.h"
#include "WorkflowFakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace kestu {
namespace {

using namespace std::chrono_literals;
using testing::InjectedWriteFailure;

// What one meeting left behind.
struct Outcome {
    std::optional<MeetingID> started;  // the meeting, when its start succeeded
    bool failed = false;               // whether a write failed
};

// A library in `root` as the application builds it, with the real recorder on `server`.
struct Library {
    std::filesystem::path root;
    std::shared_ptr<AppDatabase> database = AppDatabase::open(root / "kestu.sqlite");
    std::shared_ptr<SQLiteMeetingRepository> repository = std::make_shared<SQLiteMeetingRepository>(database->writer());
    std::shared_ptr<MeetingAssetStore> assets = std::make_shared<MeetingAssetStore>(root / "Meetings");
};

Outcome recordAMeeting(const std::filesystem::path& root, const std::string& server, long failAt, long* writes) {
    Library library{root};
    auto defaults = std::make_shared<platform::defaults::UserDefaults>(root.parent_path() / (root.filename().string() + ".json"));
    auto speech = std::make_shared<UserDefaultsTranscriptionModelSelectionStore>(defaults);
    auto ai = std::make_shared<UserDefaultsAIModelSelectionStore>(defaults);
    auto workflow = std::make_shared<MeetingWorkflowState>();
    auto recorder = std::make_shared<PulseAudioMeetingRecorder>(*library.assets, testing::authorized(), server);
    auto transcriber = std::make_shared<testing::FakeTranscriber>();
    DefaultStartMeetingUseCase start{library.repository, recorder, ai, speech, speech, workflow};
    DefaultStopMeetingUseCase stop{library.repository, recorder, transcriber, workflow};

    Outcome outcome;
    InjectedWriteFailure disk(root, failAt);
    try {
        outcome.started = start.execute(Date::now()).id();
    } catch (const std::exception&) {
    }
    if (outcome.started) {
        // Two or three fragments' worth of audio (silence from the private daemon's microphone).
        std::this_thread::sleep_for(2500ms);
        try {
            stop.execute([](TranscriptionProgress) {});
        } catch (const std::exception&) {
            // A stop that could not save, or a recording the disk already ended.
        }
        // An interruption's finalisation runs on a thread of its own: let it end.
        EXPECT_TRUE(testing::eventually([&] { return workflow->finalizationCallerCount() == 0; }, 60s));
    }
    outcome.failed = disk.failed();
    if (writes) *writes = disk.writes();
    return outcome;
}

TEST(FullDisk, AtAnyWriteTheMeetingAndItsAudioUpToTheFailureAreKept) {
    testing::PrivatePulseDaemon daemon;
    testing::TemporaryDirectory folder;
    long total = 0;
    {
        const Outcome clean = recordAMeeting(folder / "clean", daemon.server(), 0, &total);
        ASSERT_TRUE(clean.started);
        ASSERT_FALSE(clean.failed);
        Library again{folder / "clean"};
        EXPECT_EQ(again.repository->fetchMeeting(*clean.started)->status(), MeetingStatus::completed);
    }
    ASSERT_GT(total, 5);
    RecordProperty("writes", std::to_string(total));
    for (long failAt = 1; failAt <= total; ++failAt) {
        SCOPED_TRACE("every write from write " + std::to_string(failAt) + " of " + std::to_string(total) + " on fails");
        const auto root = folder / ("full-at-" + std::to_string(failAt));
        const Outcome outcome = recordAMeeting(root, daemon.server(), failAt, nullptr);
        EXPECT_TRUE(outcome.failed);

        // Space is free again, and Kestu starts anew.
        Library library{root};
        DefaultRecoverInterruptedMeetingsUseCase(library.repository, library.assets).execute();
        if (!outcome.started) {
            // Nothing of it is left to be found, not even an empty folder: a meeting whose start
            // was saved but could not be taken back is recovered as one whose recording was lost.
            for (const Meeting& meeting : library.repository->fetchInterruptedMeetings()) ADD_FAILURE() << meeting.title();
            const auto meetings = root / "Meetings";
            if (std::filesystem::exists(meetings)) {
                for (const auto& entry : std::filesystem::directory_iterator(meetings)) {
                    const MeetingID id{UUID::parse(entry.path().filename().string()).value()};
                    const auto kept = library.repository->fetchMeeting(id);
                    ASSERT_TRUE(kept) << "a folder without its meeting: " << entry.path();
                    EXPECT_EQ(kept->status(), MeetingStatus::interrupted);
                }
            }
            continue;
        }
        const std::optional<Meeting> meeting = library.repository->fetchMeeting(*outcome.started);
        ASSERT_TRUE(meeting) << "the meeting is lost";
        EXPECT_FALSE(meeting->status().isInProgress()) << meeting->status().rawValue();
        // The audio that reached the disk plays, and the meeting names it with its length.
        const auto playable = library.assets->readableRecording(meeting->id());
        if (playable) {
            EXPECT_EQ(meeting->recordingAssetName(), std::optional<std::string>(playable->assetName));
            EXPECT_NEAR(meeting->duration(), playable->duration, 0.1);
        } else {
            EXPECT_EQ(meeting->recordingAssetName(), std::nullopt);
        }
        if (meeting->status() != MeetingStatus::completed) EXPECT_TRUE(meeting->failureMessage());
    }
}

// The disk fills up while the library can still be written (its file has room left): the
// recording ends there, as when the microphone goes away, and the meeting is stored as interrupted
// with the reason and the audio that reached the disk.
TEST(FullDisk, ARecordingThatCannotBeWrittenEndsAsInterruptedWithTheReason) {
    testing::PrivatePulseDaemon daemon;
    testing::TemporaryDirectory folder;
    Library library{folder / "Kestu"};
    auto defaults = std::make_shared<platform::defaults::UserDefaults>(folder / "defaults.json");
    auto speech = std::make_shared<UserDefaultsTranscriptionModelSelectionStore>(defaults);
    auto ai = std::make_shared<UserDefaultsAIModelSelectionStore>(defaults);
    auto workflow = std::make_shared<MeetingWorkflowState>();
    auto recorder = std::make_shared<PulseAudioMeetingRecorder>(*library.assets, testing::authorized(), daemon.server());
    DefaultStartMeetingUseCase start{library.repository, recorder, ai, speech, speech, workflow};
    const MeetingID id = start.execute(Date::now()).id();
    const auto file = library.assets->recordingURL(id);
    // A fragment or two on disk first (the header alone is some 750 bytes).
    ASSERT_TRUE(testing::eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(file, ec) > 2000 && !ec;
    }, 30s));
    {
        InjectedWriteFailure disk(folder / "Kestu" / "Meetings", 1);
        ASSERT_TRUE(testing::eventually(
            [&] { return library.repository->fetchMeeting(id)->status() != MeetingStatus::recording; }, 60s));
        EXPECT_TRUE(disk.failed());
    }
    EXPECT_TRUE(testing::eventually([&] { return !workflow->isBusy(id); }, 60s));
    const Meeting meeting = *library.repository->fetchMeeting(id);
    EXPECT_EQ(meeting.status(), MeetingStatus::interrupted);
    ASSERT_TRUE(meeting.failureMessage());
    EXPECT_EQ(meeting.failureMessage()->rfind("Audio encoding stopped: ", 0), 0u) << *meeting.failureMessage();
    const auto playable = library.assets->readableRecording(id);
    ASSERT_TRUE(playable);
    EXPECT_EQ(meeting.recordingAssetName(), std::optional<std::string>(playable->assetName));
    EXPECT_NEAR(meeting.duration(), playable->duration, 0.1);
}

}  // namespace
}  // namespace kestu
