// A disk that fills up at any point of a meeting's life: at each write of the recording (its
// start, its fragments, its finishing) and of the library (the meeting's saves), in turn, every
// write from that one on fails. Whatever write it was, once space is free again and Kestu starts
// anew, the meeting that started is in the library with the audio that reached the disk, and a
// meeting that could not start left nothing behind.

#include "kestu/AI/AIModelSelectionStore.h"
#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "kestu/Model/TextExports.h"
#include "kestu/Storage/AppDatabase.h"
#include "kestu/Storage/SQLiteMeetingRepository.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "kestu/Workflow/MeetingLibraryUseCases.h"
#include "kestu/Workflow/StartMeetingUseCase.h"
#include "kestu/Workflow/StopMeetingUseCase.h"
#include "kestu/Workflow/UnsavedMeetings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/media/AudioFileDecoder.h"
#include "support/AnotherProcess.h"
#include "support/Eventually.h"
#include "support/InjectedWriteFailure.h"
#include "support/PulseTestSupport.h"
#include "support/TemporaryDirectory.h"
#include "../Audio/RecorderTestSupport.h"
#include "WorkflowFakes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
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
        if (meeting->status() != MeetingStatus::completed) {
            EXPECT_TRUE(meeting->failureMessage());
        }
    }
}

// Records a meeting into `library` (in `folder`) until `bytes` of its recording are on disk, then
// fills the disk under the recordings as `how` says, while the library's file keeps room. Returns
// the meeting as stored once the recording ended; nothing (and a failure) when it did not end.
std::optional<Meeting> endedByAFullDisk(const Library& library, const std::filesystem::path& folder,
                                        const std::string& server, std::uintmax_t bytes,
                                        InjectedWriteFailure::FirstFailure how) {
    auto defaults = std::make_shared<platform::defaults::UserDefaults>(folder / "defaults.json");
    auto speech = std::make_shared<UserDefaultsTranscriptionModelSelectionStore>(defaults);
    auto ai = std::make_shared<UserDefaultsAIModelSelectionStore>(defaults);
    auto workflow = std::make_shared<MeetingWorkflowState>();
    auto recorder = std::make_shared<PulseAudioMeetingRecorder>(*library.assets, testing::authorized(), server);
    DefaultStartMeetingUseCase start{library.repository, recorder, ai, speech, speech, workflow};
    const MeetingID id = start.execute(Date::now()).id();
    const auto file = library.assets->recordingURL(id);
    if (!testing::eventually([&] {
            std::error_code ec;
            return std::filesystem::file_size(file, ec) > bytes && !ec;
        }, 30s)) {
        ADD_FAILURE() << "the recording did not reach " << bytes << " bytes";
        return std::nullopt;
    }
    {
        InjectedWriteFailure disk(library.assets->rootDirectory(), 1, how);
        if (!testing::eventually(
                [&] { return library.repository->fetchMeeting(id)->status() != MeetingStatus::recording; }, 60s)) {
            ADD_FAILURE() << "the recording did not end";
            return std::nullopt;
        }
        EXPECT_TRUE(disk.failed());
    }
    EXPECT_TRUE(testing::eventually([&] { return !workflow->isBusy(id); }, 60s));
    return library.repository->fetchMeeting(id);
}

// The disk fills up while the library can still be written (its file has room left): the
// recording ends there, as when the microphone goes away, and the meeting is stored as interrupted
// with the reason, in plain words too, and the audio that reached the disk.
TEST(FullDisk, ARecordingThatCannotBeWrittenEndsAsInterruptedWithTheReason) {
    testing::PrivatePulseDaemon daemon;
    testing::TemporaryDirectory folder;
    Library library{folder / "Kestu"};
    // A fragment or two on disk first (the header alone is some 750 bytes).
    const std::optional<Meeting> meeting =
        endedByAFullDisk(library, folder.path(), daemon.server(), 2000, InjectedWriteFailure::FirstFailure::nothingWritten);
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->status(), MeetingStatus::interrupted);
    ASSERT_TRUE(meeting->failureMessage());
    EXPECT_EQ(meeting->failureMessage()->rfind("Audio encoding stopped: ", 0), 0u) << *meeting->failureMessage();
    EXPECT_NE(meeting->failureMessage()->find(". The disk is full: free some space before recording again. "),
              std::string::npos)
        << *meeting->failureMessage();
    const auto playable = library.assets->readableRecording(meeting->id());
    ASSERT_TRUE(playable);
    EXPECT_EQ(meeting->recordingAssetName(), std::optional<std::string>(playable->assetName));
    EXPECT_NEAR(meeting->duration(), playable->duration, 0.1);
}

// The disk fills up in the middle of a fragment, as a real one does: the write that fills it
// writes the part that fits, and the next one fails. The meeting's length is the audio that
// decodes (not the whole fragment whose header reached the disk), and its message says why the
// recording stopped and how much of it was kept, naming the failure once.
TEST(FullDisk, ARecordingCutByTheFullDiskKeepsTheLengthThatDecodesAndSaysWhatWasKept) {
    testing::PrivatePulseDaemon daemon;
    // A tone: each fragment's audio is then far longer than its header, so that half of the
    // fragment's write ends inside its audio.
    testing::TonePlayer tone(daemon.server(), testing::microphoneSink, 440, 0.3);
    testing::TemporaryDirectory folder;
    Library library{folder / "Kestu"};
    // Two fragments of the tone on disk (some 12 KB each).
    const std::optional<Meeting> meeting =
        endedByAFullDisk(library, folder.path(), daemon.server(), 20000, InjectedWriteFailure::FirstFailure::halfWritten);
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->status(), MeetingStatus::interrupted);
    EXPECT_EQ(meeting->recordingAssetName(), std::optional<std::string>("recording.m4a"));
    const auto decoded = platform::media::decodeAudioFile(library.assets->recordingURL(meeting->id()));
    ASSERT_GT(decoded.sampleRate, 0);
    EXPECT_GT(decoded.samples.size(), std::size_t(decoded.sampleRate));
    EXPECT_NEAR(meeting->duration(), double(decoded.samples.size()) / decoded.sampleRate, 1100.0 / 48000);
    EXPECT_EQ(meeting->failureMessage(), "Audio encoding stopped: Could not write meeting audio (FFmpeg " +
                                             std::to_string(-ENOSPC) +
                                             "). The disk is full: free some space before recording again. "
                                             "The recording up to " +
                                             formatClockDuration(meeting->duration()) + " was kept");
}

// A meeting recording into a library whose disk (database and recordings alike) fills up, with
// the meetings list as the library window receives it.
struct RecordingOnAFullDisk {
    std::filesystem::path root;
    Library library{root};
    std::shared_ptr<platform::defaults::UserDefaults> defaults =
        std::make_shared<platform::defaults::UserDefaults>(root.parent_path() / "defaults.json");
    std::shared_ptr<UserDefaultsTranscriptionModelSelectionStore> speech =
        std::make_shared<UserDefaultsTranscriptionModelSelectionStore>(defaults);
    std::shared_ptr<UserDefaultsAIModelSelectionStore> ai = std::make_shared<UserDefaultsAIModelSelectionStore>(defaults);
    std::shared_ptr<MeetingWorkflowState> workflow = std::make_shared<MeetingWorkflowState>();
    std::shared_ptr<UnsavedMeetings> unsaved = std::make_shared<UnsavedMeetings>();
    std::shared_ptr<PulseAudioMeetingRecorder> recorder;
    std::mutex mutex;
    std::vector<Meeting> listed;
    LiveListSubscription subscription;
    std::optional<MeetingID> id;
    std::optional<InjectedWriteFailure> disk;

    RecordingOnAFullDisk(std::filesystem::path folder, const std::string& server)
        : root(std::move(folder)),
          recorder(std::make_shared<PulseAudioMeetingRecorder>(*library.assets, testing::authorized(), server)) {
        subscription = DefaultObserveMeetingsUseCase(library.repository, unsaved)
                           .execute(
                               [this](const std::vector<Meeting>& meetings) {
                                   std::lock_guard lock(mutex);
                                   listed = meetings;
                               },
                               [](const MeetingFailure&) {});
    }

    std::optional<Meeting> shown() {
        std::lock_guard lock(mutex);
        for (const Meeting& meeting : listed) {
            if (meeting.id() == id) return meeting;
        }
        return std::nullopt;
    }

    // Starts recording, and fills the disk once a fragment or two is on it (the header alone is
    // some 750 bytes). False when that does not happen.
    bool recordUntilTheDiskIsFull() {
        DefaultStartMeetingUseCase start{library.repository, recorder, ai, speech, speech, workflow, unsaved};
        id = start.execute(Date::now()).id();
        const auto file = library.assets->recordingURL(*id);
        if (!testing::eventually([&] {
                std::error_code ec;
                return std::filesystem::file_size(file, ec) > 2000 && !ec;
            }, 30s)) {
            return false;
        }
        disk.emplace(root, 1);
        return true;
    }

    // Whether the list shows the recording ended, why, and that it waits for space.
    bool showsTheRecordingEnded() {
        const std::optional<Meeting> meeting = shown();
        if (!meeting || meeting->status() != MeetingStatus::interrupted || !meeting->failureMessage()) return false;
        const std::string& message = *meeting->failureMessage();
        return message.starts_with("Audio encoding stopped: ") &&
               message.ends_with(DefaultStartMeetingUseCase::waitingForSpaceMessage);
    }
};

// The disk that fills up also holds the library: the recording ends there all the same, and the
// list says so at once, though the meeting cannot be saved. Once space is freed it is saved as
// interrupted with the reason and the audio that reached the disk.
TEST(FullDisk, WithTheLibraryOnItTheRecordingEndsAtOnceAndIsSavedWhenSpaceIsFreed) {
    testing::PrivatePulseDaemon daemon;
    testing::TemporaryDirectory folder;
    RecordingOnAFullDisk recording(folder / "Kestu", daemon.server());
    ASSERT_TRUE(recording.recordUntilTheDiskIsFull()) << "no fragment reached the disk";
    ASSERT_TRUE(testing::eventually([&] { return recording.showsTheRecordingEnded(); }, 60s))
        << "the list shows " << (recording.shown() ? recording.shown()->status().rawValue() : "no meeting") << ": "
        << (recording.shown() ? recording.shown()->failureMessage().value_or("") : "");
    EXPECT_TRUE(recording.disk->failed());
    EXPECT_EQ(recording.library.repository->fetchMeeting(*recording.id)->status(), MeetingStatus::recording);

    recording.disk.reset();  // space is freed
    ASSERT_TRUE(testing::eventually([&] { return !recording.workflow->isBusy(*recording.id); }, 60s));
    const Meeting meeting = *recording.library.repository->fetchMeeting(*recording.id);
    EXPECT_EQ(meeting.status(), MeetingStatus::interrupted);
    ASSERT_TRUE(meeting.failureMessage());
    EXPECT_EQ(meeting.failureMessage()->rfind("Audio encoding stopped: ", 0), 0u) << *meeting.failureMessage();
    EXPECT_EQ(meeting.failureMessage()->find(DefaultStartMeetingUseCase::waitingForSpaceMessage), std::string::npos);
    EXPECT_TRUE(testing::eventually([&] { return recording.shown() == meeting; }, 60s));
    const auto playable = recording.library.assets->readableRecording(meeting.id());
    ASSERT_TRUE(playable);
    EXPECT_EQ(meeting.recordingAssetName(), std::optional<std::string>(playable->assetName));
    EXPECT_NEAR(meeting.duration(), playable->duration, 0.1);
}

// The first run of the test below, in a process of its own (the test starts this program again
// with the library's folder and the sound server in its environment): it records until the disk
// is full, waits until the list shows the recording ended, and ends as a quit then does (with no
// recording shown, there is nothing to stop, so the quit saves nothing).
constexpr const char* firstRunVariable = "KESTU_FULL_DISK_FIRST_RUN";

TEST(FullDisk, FirstRunThatQuitsWhileTheDiskIsFull) {
    const char* root = std::getenv(firstRunVariable);
    const char* server = std::getenv("KESTU_FULL_DISK_SERVER");
    if (!root || !server) GTEST_SKIP() << "run by WithTheLibraryOnItAQuitBeforeSpaceIsFreedLosesNothing";
    RecordingOnAFullDisk recording(root, server);
    ASSERT_TRUE(recording.recordUntilTheDiskIsFull()) << "no fragment reached the disk";
    ASSERT_TRUE(testing::eventually([&] { return recording.showsTheRecordingEnded(); }, 60s))
        << "the list does not show the recording ended";
    std::fflush(nullptr);
    _exit(0);
}

// The same, but Kestu is quit while the disk is still full: started again with space freed, it
// finds the meeting with the audio that reached the disk.
TEST(FullDisk, WithTheLibraryOnItAQuitBeforeSpaceIsFreedLosesNothing) {
    if (std::getenv(firstRunVariable)) GTEST_SKIP() << "the first run";
    testing::PrivatePulseDaemon daemon;
    testing::TemporaryDirectory folder;
    const auto root = folder / "Kestu";
    // This program again, with the folder and the server in its environment and its output in a log.
    const auto first = testing::runTestInAnotherProcess(
        "FullDisk.FirstRunThatQuitsWhileTheDiskIsFull",
        {std::string(firstRunVariable) + "=" + root.string(), "KESTU_FULL_DISK_SERVER=" + daemon.server()},
        folder / "first-run.log", testing::AnotherProcessEnd::endsTheProgram);
    ASSERT_EQ(first.status, 0) << first.output;

    // Started again.
    Library library{root};
    const std::vector<Meeting> left = library.repository->fetchInterruptedMeetings();
    ASSERT_EQ(left.size(), 1u);
    DefaultRecoverInterruptedMeetingsUseCase(library.repository, library.assets).execute();
    const Meeting meeting = *library.repository->fetchMeeting(left.front().id());
    EXPECT_EQ(meeting.status(), MeetingStatus::interrupted);
    const auto playable = library.assets->readableRecording(meeting.id());
    ASSERT_TRUE(playable) << "the audio is lost";
    EXPECT_GT(playable->duration, 0.5);
    EXPECT_EQ(meeting.recordingAssetName(), std::optional<std::string>(playable->assetName));
    EXPECT_NEAR(meeting.duration(), playable->duration, 0.1);
    EXPECT_TRUE(meeting.canRetryTranscription());
}

}  // namespace
}  // namespace kestu
