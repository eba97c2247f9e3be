#include "kestu/Audio/MeetingAssetStore.h"
#include "platform/media/AudioFileDecoder.h"
#include "support/CutRecording.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

using namespace kestu;
using kestu::testing::TemporaryDirectory;
using kestu::testing::writeCutRecording;

namespace {

const MeetingID meeting{UUID::parse("3f2a9c4e-1b7d-4e8a-9c0f-abcdef012345").value()};
const char* folderName = "3F2A9C4E-1B7D-4E8A-9C0F-ABCDEF012345";

void touch(const std::filesystem::path& path) { std::ofstream(path) << "audio"; }

}  // namespace

TEST(MeetingAssetStore, UsesTheGivenRootUnchanged) {
    MeetingAssetStore store(std::filesystem::path("relative/root"));
    EXPECT_EQ(store.rootDirectory(), std::filesystem::path("relative/root"));
    EXPECT_EQ(store.meetingFolder(meeting), std::filesystem::path("relative/root") / folderName);
}

TEST(MeetingAssetStore, DefaultRootIsTheApplicationDataFolder) {
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(MeetingAssetStore().rootDirectory(), std::filesystem::path("/data/home/Kestu/Meetings"));
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(MeetingAssetStore::defaultRootDirectory(), std::filesystem::path("/home/someone/.local/share/Kestu/Meetings"));
    // Without $HOME the user's account entry names the home folder, as it does for the
    // database: recordings must never land apart from the library that lists them.
    unsetenv("HOME");
    EXPECT_EQ(MeetingAssetStore::defaultRootDirectory(),
              std::filesystem::path(getpwuid(getuid())->pw_dir) / ".local/share/Kestu/Meetings");
}

TEST(MeetingAssetStore, LocatesTheRecordingByItsFileNames) {
    struct Case {
        bool m4a, mov;
        const char* located;
        bool exists;
    };
    for (auto c : {Case{false, false, "recording.mov", false}, Case{true, false, "recording.m4a", true},
                   Case{false, true, "recording.mov", true}, Case{true, true, "recording.m4a", true}}) {
        TemporaryDirectory root;
        MeetingAssetStore store(root.path());
        if (c.m4a || c.mov) store.prepareMeetingFolder(meeting);
        if (c.m4a) touch(root / folderName / "recording.m4a");
        if (c.mov) touch(root / folderName / "recording.mov");
        EXPECT_EQ(store.recordingURL(meeting), root / folderName / c.located) << c.m4a << c.mov;
        EXPECT_EQ(store.recordingExists(meeting), c.exists) << c.m4a << c.mov;
    }
}

TEST(MeetingAssetStore, PreparingKeepsAnExistingFolderAndFailsOnAFile) {
    TemporaryDirectory root;
    MeetingAssetStore store(root / "nested" / "root");
    store.prepareMeetingFolder(meeting);
    touch(store.meetingFolder(meeting) / "recording.m4a");
    store.prepareMeetingFolder(meeting);
    EXPECT_TRUE(store.recordingExists(meeting));

    touch(root / "file");
    MeetingAssetStore blocked(root / "file");
    EXPECT_THROW(blocked.prepareMeetingFolder(meeting), std::filesystem::filesystem_error);
}

TEST(MeetingAssetStore, DeletingRemovesTheFolderAndToleratesNone) {
    TemporaryDirectory root;
    MeetingAssetStore store(root.path());
    store.deleteAssets(meeting);
    store.prepareMeetingFolder(meeting);
    touch(store.meetingFolder(meeting) / "recording.m4a");
    store.deleteAssets(meeting);
    EXPECT_FALSE(std::filesystem::exists(store.meetingFolder(meeting)));
    EXPECT_TRUE(std::filesystem::exists(root.path()));
}

// What a process killed while it rewrote the finished recording leaves: the hidden half-written
// copy beside the recording.
TEST(MeetingAssetStore, LeftoverPartialRecordingIsRemovedAndTheRecordingKept) {
    TemporaryDirectory root;
    MeetingAssetStore store(root.path());
    store.removeLeftoversOfInterruptedRecording(meeting);  // no folder: nothing happens
    EXPECT_FALSE(std::filesystem::exists(store.meetingFolder(meeting)));

    store.prepareMeetingFolder(meeting);
    const auto folder = store.meetingFolder(meeting);
    touch(folder / "recording.m4a");
    touch(folder / ".recording.partial.m4a");
    store.removeLeftoversOfInterruptedRecording(meeting);
    EXPECT_FALSE(std::filesystem::exists(folder / ".recording.partial.m4a"));
    EXPECT_TRUE(store.recordingExists(meeting));
    store.removeLeftoversOfInterruptedRecording(meeting);  // nothing left to remove
    EXPECT_TRUE(store.recordingExists(meeting));

    touch(folder / ".recording.partial.m4a");
    store.deleteAssets(meeting);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// What recovery offers of a meeting whose process died while recording: the recording's name and
// how long it plays, only when it does play.
TEST(MeetingAssetStore, ReadableRecordingIsTheAudioThatPlays) {
    const auto finished = [](const std::filesystem::path& file) {
        platform::media::AacFileWriter writer(file, 48000);
        writer.write(kestu::testing::makeTone(440, 0.4, 48000, 2.0));
        writer.finish();
    };
    const auto zeroHeader = [](const std::filesystem::path& file) {
        std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << std::string(512, '\0');
    };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& folder)> make;
        const char* assetName;  // nothing when it does not play
    };
    const Case cases[] = {
        {"no recording", [](const auto&) {}, nullptr},
        {"finished", [&](const auto& folder) { finished(folder / "recording.m4a"); }, "recording.m4a"},
        {"finished under the old name", [&](const auto& folder) { finished(folder / "recording.mov"); },
         "recording.mov"},
        {"cut by a kill between fragments", [](const auto& folder) { writeCutRecording(folder / "recording.m4a", 3.5); },
         "recording.m4a"},
        {"cut by a kill inside a fragment",
         [](const auto& folder) { writeCutRecording(folder / "recording.m4a", 3.5, 700); }, "recording.m4a"},
        {"killed before its first fragment",
         [](const auto& folder) { writeCutRecording(folder / "recording.m4a", 0.5); }, nullptr},
        {"damaged header",
         [&](const auto& folder) {
             writeCutRecording(folder / "recording.m4a", 3.5);
             zeroHeader(folder / "recording.m4a");
         },
         nullptr},
        // Found by fuzzing: 2 KB that declare 2 h 20 min of audio, none of which decodes.
        {"declares hours it does not hold",
         [](const auto& folder) {
             std::filesystem::copy_file(std::filesystem::path(KESTU_SOURCE_DIR) /
                                            "tests/platform/media/fixtures/fuzz-huge-declared-duration.m4a",
                                        folder / "recording.m4a");
         },
         nullptr},
        {"not audio", [](const auto& folder) { touch(folder / "recording.m4a"); }, nullptr},
        {"an empty file", [](const auto& folder) { std::ofstream(folder / "recording.m4a"); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory root;
        MeetingAssetStore store(root.path());
        store.prepareMeetingFolder(meeting);
        c.make(store.meetingFolder(meeting));
        const auto recording = store.readableRecording(meeting);
        if (!c.assetName) {
            EXPECT_FALSE(recording) << recording->duration;
            continue;
        }
        ASSERT_TRUE(recording);
        EXPECT_EQ(recording->assetName, c.assetName);
        // As long as the audio that decodes, to within a frame (the kill may cut one short, which
        // then does not decode).
        const auto decoded = platform::media::decodeAudioFile(store.recordingURL(meeting));
        ASSERT_GT(decoded.samples.size(), 48000u);
        EXPECT_NEAR(recording->duration, double(decoded.samples.size()) / 48000, 1100.0 / 48000);
    }
}
