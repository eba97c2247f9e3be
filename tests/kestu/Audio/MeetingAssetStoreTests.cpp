#include "kestu/Audio/MeetingAssetStore.h"
#include "platform/media/AudioFileDecoder.h"
#include "platform/media/FragmentedFileRepair.h"
#include "support/CutRecording.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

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

namespace {

std::string readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

// Whatever byte the kill cut the recording at, recovery keeps every fragment before the one it cut
// into (and what of that one plays): also a cut inside a fragment's header, which made the whole
// file unreadable.
TEST(MeetingAssetStore, ARecordingCutAnywhereInAFragmentKeepsTheWholeFragmentsBeforeIt) {
    TemporaryDirectory root;
    MeetingAssetStore store(root.path());
    store.prepareMeetingFolder(meeting);
    const auto file = store.recordingURL(meeting);
    writeCutRecording(root / "killed.m4a", 9.5);
    const std::string whole = readBytes(root / "killed.m4a");
    const auto headers = kestu::testing::findMp4Boxes(whole, {"moof"});
    const auto data = kestu::testing::findMp4Boxes(whole, {"mdat"});
    ASSERT_GE(headers.size(), 8u);
    ASSERT_EQ(data.size(), headers.size());
    // The seventh fragment, cut at each byte of its header and of the start of its data, then in
    // steps through the rest of its data.
    const auto& header = headers[6];
    const std::size_t fragmentEnd = data[6].offset + data[6].size;
    const auto durationCutAt = [&](std::size_t length) -> std::optional<double> {
        writeBytes(file, std::string_view(whole).substr(0, length));
        const auto recording = store.readableRecording(meeting);
        if (!recording) return std::nullopt;
        return recording->duration;
    };
    const auto sixFragments = durationCutAt(header.offset);
    const auto sevenFragments = durationCutAt(fragmentEnd);
    ASSERT_TRUE(sixFragments && sevenFragments);
    EXPECT_NEAR(*sixFragments, 6.0, 0.1);
    std::vector<std::size_t> cuts;
    for (std::size_t at = header.offset + 1; at <= data[6].offset + 16; ++at) cuts.push_back(at);
    for (std::size_t at = data[6].offset + 17; at < fragmentEnd; at += 97) cuts.push_back(at);
    const double frame = 1024.0 / 48000;
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut " + std::to_string(cut - header.offset) + " bytes into the fragment");
        const auto duration = durationCutAt(cut);
        ASSERT_TRUE(duration);
        // A write cut short is no damage: nothing is kept beside the recording.
        EXPECT_FALSE(std::filesystem::exists(platform::media::damagedOriginalPath(file)));
        EXPECT_GE(*duration, *sixFragments - frame);
        EXPECT_LE(*duration, *sevenFragments + frame);
        // What is kept plays as long as recovery says.
        if (cut <= data[6].offset + 8) {
            const auto decoded = platform::media::decodeAudioFile(file);
            EXPECT_NEAR(*duration, double(decoded.samples.size()) / 48000, 1100.0 / 48000);
        }
    }
}

namespace {

// A meeting folder, and a recording of `seconds` made for it (not yet in it) to be damaged.
struct RecordingToDamage {
    TemporaryDirectory root;
    MeetingAssetStore store{root.path()};
    std::filesystem::path file = store.meetingFolder(meeting) / "recording.m4a";
    std::filesystem::path original = platform::media::damagedOriginalPath(file);
    std::string recorded;

    explicit RecordingToDamage(double seconds) {
        store.prepareMeetingFolder(meeting);
        writeCutRecording(root / "recorded.m4a", seconds);
        recorded = readBytes(root / "recorded.m4a");
    }
};

}  // namespace

// A recording damaged in the middle loses nothing for good: recovery keeps every whole fragment
// before and after the damage (mending a header whose size alone is wrong), the length is what
// then decodes, and the bytes as they were stay beside the recording.
TEST(MeetingAssetStore, ADamagedFragmentInTheMiddleLosesNoFragmentAfterIt) {
    const RecordingToDamage recording(9.5);
    const auto& [root, store, file, original, recorded] = recording;
    EXPECT_EQ(original, store.meetingFolder(meeting) / "recording.damaged.m4a");
    using kestu::testing::findMp4Boxes;
    using kestu::testing::putBigEndian;
    const auto headers = findMp4Boxes(recorded, {"moof"});
    const auto data = findMp4Boxes(recorded, {"mdat"});
    ASSERT_GE(headers.size(), 8u);
    ASSERT_EQ(data.size(), headers.size());
    writeBytes(file, recorded);
    const auto truth = store.readableRecording(meeting);
    ASSERT_TRUE(truth);
    const std::size_t fourth = headers[3].offset;
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::size_t fragmentsLost;  // what no reader could place any more
    };
    const Case cases[] = {
        {"the fourth header's size points past the end",
         [&](std::string& f) { putBigEndian(f, fourth, f.size() - fourth + 1000, 4); }, 0},
        {"the fourth header's size points into the header",
         [&](std::string& f) { putBigEndian(f, fourth, headers[3].size - 40, 4); }, 0},
        {"the fourth data's size points past the end",
         [&](std::string& f) { putBigEndian(f, data[3].offset, f.size(), 4); }, 0},
        {"the last header's size points past the end",
         [&](std::string& f) { putBigEndian(f, headers.back().offset, 1 << 20, 4); }, 0},
        {"the fourth header is zeroed", [&](std::string& f) { f.replace(fourth, 40, 40, '\0'); }, 1},
        {"bytes that are no box between two fragments",
         [&](std::string& f) { f.insert(fourth, std::string(300, '\x5a')); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = recorded;
        c.damage(damaged);
        std::filesystem::remove(original);
        writeBytes(file, damaged);
        const auto recording = store.readableRecording(meeting);
        ASSERT_TRUE(recording);
        const std::string repaired = readBytes(file);
        EXPECT_EQ(findMp4Boxes(repaired, {"moof"}).size(), headers.size() - c.fragmentsLost);
        EXPECT_NEAR(recording->duration, truth->duration - double(c.fragmentsLost), 0.05);
        const auto decoded = platform::media::decodeAudioFile(file);
        EXPECT_NEAR(recording->duration, double(decoded.samples.size()) / 48000, 1100.0 / 48000);
        // Compared as a whole: a difference printed byte by byte would fill pages.
        EXPECT_TRUE(readBytes(original) == damaged) << "the original is not kept as it was";
        // Recovered once, the recording is whole: a second look changes nothing.
        ASSERT_TRUE(store.readableRecording(meeting));
        EXPECT_TRUE(readBytes(file) == repaired) << "a second recovery changed the recording";
    }
}

// The original of a damaged recording gets its second name before the mended file replaces it.
// A repair that ended between the two is finished by the next; a file already under that name
// that is not this recording is never replaced, and the recording then stays as it is.
TEST(MeetingAssetStore, AKeptOriginalIsNeverReplaced) {
    const RecordingToDamage recording(6.5);
    const auto& [root, store, file, original, recorded] = recording;
    std::string damaged = recorded;
    const auto headers = kestu::testing::findMp4Boxes(damaged, {"moof"});
    ASSERT_GE(headers.size(), 5u);
    kestu::testing::putBigEndian(damaged, headers[2].offset, damaged.size(), 4);

    writeBytes(file, damaged);
    ASSERT_EQ(::link(file.c_str(), original.c_str()), 0);  // the repair ended before its rename
    ASSERT_TRUE(store.readableRecording(meeting));
    EXPECT_EQ(kestu::testing::findMp4Boxes(readBytes(file), {"moof"}).size(), headers.size());
    EXPECT_TRUE(readBytes(original) == damaged);

    writeBytes(original, "an earlier original");
    writeBytes(file, damaged);
    store.readableRecording(meeting);
    EXPECT_TRUE(readBytes(file) == damaged);
    EXPECT_EQ(readBytes(original), "an earlier original");
    EXPECT_FALSE(std::filesystem::exists(platform::media::rewriteTemporaryPath(file)));
}

// Recovery takes a recording's length from the audio it holds, not from the times its fragments
// claim: a damaged or crafted file could otherwise be stored as hours long.
TEST(MeetingAssetStore, ARecordingsLengthIsItsAudioWhateverItsFragmentsClaim) {
    TemporaryDirectory root;
    MeetingAssetStore store(root.path());
    store.prepareMeetingFolder(meeting);
    const auto file = store.recordingURL(meeting);
    writeCutRecording(file, 7.2);
    const std::string honest = readBytes(file);
    const auto truth = store.readableRecording(meeting);
    ASSERT_TRUE(truth);
    EXPECT_NEAR(truth->duration, 7.0, 0.1);  // seven whole fragments
    using kestu::testing::findMp4Boxes;
    using kestu::testing::putBigEndian;
    struct Case {
        const char* name;
        std::function<void(std::string&)> lie;
    };
    const Case cases[] = {
        {"the last fragment starts ten hours in",
         [](std::string& f) { putBigEndian(f, findMp4Boxes(f, {"moof", "traf", "tfdt"}).back().offset + 12, 48000ull * 36000, 8); }},
        {"every frame lasts a day",
         [](std::string& f) {
             for (const auto& box : findMp4Boxes(f, {"moof", "traf", "tfhd"})) putBigEndian(f, box.offset + 16, 0xFFFFFFF0u, 4);
         }},
        {"a clock of one tick a second",
         [](std::string& f) { putBigEndian(f, findMp4Boxes(f, {"moov", "trak", "mdia", "mdhd"}).front().offset + 20, 1, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string lying = honest;
        c.lie(lying);
        ASSERT_NE(lying, honest);
        writeBytes(file, lying);
        const auto recording = store.readableRecording(meeting);
        ASSERT_TRUE(recording);
        EXPECT_NEAR(recording->duration, truth->duration, 1100.0 / 48000);
    }
}
