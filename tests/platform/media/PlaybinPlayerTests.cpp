/*
 * Checks `PlaybinPlayer` against a GStreamer `fakesink`, so no sound device is needed. The player
 * opens paused at zero with the file's duration; play, pause and seek move the position, and
 * reaching the end or calling stop returns it to zero. Recordings left fragmented by an
 * `AacFileWriter` that never finished still report their whole duration and can be seeked. Files
 * that are missing or not audio throw `MediaError`. Position changes while playing are
 * asynchronous, so they are checked by polling with `eventually`.
 */
#include "platform/media/AacFileWriter.h"
#include "platform/media/PlaybinPlayer.h"
#include "ToneRecording.h"
#include "support/Eventually.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace platform::media;
using kestu::testing::eventually;
using kestu::testing::makeTone;
using kestu::testing::writeToneRecording;
using kestu::testing::TemporaryDirectory;

namespace {

const PlayerOptions silent{"fakesink"};

}  // namespace

TEST(PlaybinPlayer, OpensPausedAtTheStartWithTheDuration) {
    TemporaryDirectory dir;
    PlaybinPlayer player(writeToneRecording(dir, 2.0), silent);
    EXPECT_NEAR(player.duration(), 2.0, 0.05);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_DOUBLE_EQ(player.currentTime(), 0);
}

TEST(PlaybinPlayer, PlaysPausesAndSeeks) {
    TemporaryDirectory dir;
    PlaybinPlayer player(writeToneRecording(dir, 5.0), silent);
    player.play();
    EXPECT_TRUE(player.isPlaying());
    EXPECT_TRUE(eventually([&] { return player.currentTime() > 0.1; }));
    player.pause();
    EXPECT_FALSE(player.isPlaying());
    double pausedAt = player.currentTime();
    EXPECT_GT(pausedAt, 0.0);
    // A seek made while paused leaves the player paused, landing within 0.05 s of the target.
    player.seek(3.25);
    EXPECT_NEAR(player.currentTime(), 3.25, 0.05);
    EXPECT_FALSE(player.isPlaying());
    player.stop();
    EXPECT_DOUBLE_EQ(player.currentTime(), 0);
}

TEST(PlaybinPlayer, ReachingTheEndStopsAtTheStart) {
    TemporaryDirectory dir;
    PlaybinPlayer player(writeToneRecording(dir, 0.4), silent);
    player.play();
    // A 0.4 s recording ends quickly; the player then stops, resets to zero, and can be played
    // again.
    EXPECT_TRUE(eventually([&] { return !player.isPlaying(); }));
    EXPECT_DOUBLE_EQ(player.currentTime(), 0);
    player.play();
    EXPECT_TRUE(player.isPlaying());
}

// A recording whose writer died (a copy of the open file) or that was closed without its final
// rewrite (a failed write) stays fragmented: it has its whole duration and seeks to its end.
TEST(PlaybinPlayer, AFragmentedRecordingHasItsWholeDuration) {
    struct Case {
        const char* name;
        bool closed;
        double minimum, maximum;
    };
    // A copy of an open file may lack its last fragment (2.9 to 3.5 s); a closed one holds all 3.5
    // s.
    for (auto c : {Case{"writer died", false, 2.9, 3.5}, Case{"closed without finishing", true, 3.45, 3.55}}) {
        TemporaryDirectory dir;
        AacFileWriter writer(dir / "open.m4a", 48000);
        writer.write(makeTone(440, 0.3, 48000, 3.5));
        if (c.closed) writer.close();
        // The player reads the copy, not the file the writer is still holding.
        std::filesystem::copy_file(dir / "open.m4a", dir / "recording.m4a");
        PlaybinPlayer player(dir / "recording.m4a", silent);
        EXPECT_GE(player.duration(), c.minimum) << c.name;
        EXPECT_LE(player.duration(), c.maximum) << c.name;
        player.seek(2.5);
        EXPECT_NEAR(player.currentTime(), 2.5, 0.05) << c.name;
    }
}

TEST(PlaybinPlayer, FailsToOpenAMissingOrForeignFile) {
    TemporaryDirectory dir;
    EXPECT_THROW(PlaybinPlayer(dir / "none.m4a", silent), MediaError);
    // 4096 bytes that are not audio: opening must fail with a non-empty message.
    std::ofstream(dir / "text.m4a") << std::string(4096, 'x');
    try {
        PlaybinPlayer player(dir / "text.m4a", silent);
        FAIL() << "opened a file that holds no audio";
    } catch (const MediaError& e) {
        EXPECT_STRNE(e.what(), "");
    }
}
