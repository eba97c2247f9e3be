#include "kestu/Audio/MeetingAssetStore.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace kestu;
using kestu::testing::TemporaryDirectory;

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
