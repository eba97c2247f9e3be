/*
 * Exercises GStreamerMeetingAudioPlayer against recordings the fixture writes into a temporary
 * MeetingAssetStore. Each test writes a 440 Hz tone of a chosen length with AacFileWriter, loads
 * it by meeting ID and checks the snapshot of playing state, current time and duration. Output
 * goes to GStreamer's fakesink element, which discards the audio, so no sound device is needed.
 * load returns a snapshot, and play, pause, seek and clear act on whatever recording is loaded.
 */
#include "kestu/Audio/MeetingAudioPlaying.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/MediaError.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestu;
using kestu::testing::TemporaryDirectory;
using kestu::testing::eventually;

namespace {

class PlayerTest : public ::testing::Test {
protected:
    // Creates the meeting's folder and writes a 0.3 amplitude tone at 48000 Hz, lasting the given
    // seconds, under fileName.
    MeetingID addRecording(double seconds, const char* fileName = "recording.m4a") {
        auto id = MeetingID::random();
        store.prepareMeetingFolder(id);
        platform::media::AacFileWriter writer(store.meetingFolder(id) / fileName, 48000);
        writer.write(kestu::testing::makeTone(440, 0.3, 48000, seconds));
        writer.finish();
        return id;
    }

    // Declared first so the directory exists before the store and the player are built from it.
    TemporaryDirectory root;
    MeetingAssetStore store{root.path()};
    GStreamerMeetingAudioPlayer player{store, "fakesink"};
};

}  // namespace

TEST_F(PlayerTest, WithoutARecordingNothingHappens) {
    player.play();
    player.pause();
    player.seek(3);
    // With nothing loaded, every call is ignored and the snapshot stays all zero.
    EXPECT_EQ(player.playbackSnapshot(), (MeetingPlaybackSnapshot{false, 0, 0}));
    player.clear();
}

TEST_F(PlayerTest, LoadingTheLoadedMeetingKeepsItPlaying) {
    auto id = addRecording(5);
    auto snapshot = player.load(id);
    EXPECT_FALSE(snapshot.isPlaying);
    EXPECT_EQ(snapshot.currentTime, 0);
    EXPECT_NEAR(snapshot.duration, 5, 0.01);
    player.play();
    ASSERT_TRUE(eventually([&] { return player.playbackSnapshot().currentTime > 0.1; }));
    // Loading the ID that is already loaded returns the live state, still playing and past 0.1 s,
    // rather than restarting from zero.
    auto again = player.load(id);
    EXPECT_TRUE(again.isPlaying);
    EXPECT_GT(again.currentTime, 0.1);
}

TEST_F(PlayerTest, LoadingAnotherMeetingStopsTheFirstAndStartsAtZero) {
    auto first = addRecording(5);
    auto second = addRecording(2);
    player.load(first);
    player.play();
    ASSERT_TRUE(eventually([&] { return player.playbackSnapshot().currentTime > 0.1; }));
    auto snapshot = player.load(second);
    EXPECT_FALSE(snapshot.isPlaying);
    EXPECT_EQ(snapshot.currentTime, 0);
    EXPECT_NEAR(snapshot.duration, 2, 0.01);
}

TEST_F(PlayerTest, PlaysAnOlderRecordingFileName) {
    auto id = addRecording(1, "recording.mov");
    EXPECT_NEAR(player.load(id).duration, 1, 0.01);
}

TEST_F(PlayerTest, AFailedLoadLeavesNothingLoaded) {
    auto first = addRecording(3);
    player.load(first);
    player.play();
    // A fresh random ID has no recording, so this load throws.
    EXPECT_THROW(player.load(MeetingID::random()), platform::media::MediaError);
    // Not the previous meeting's audio under the new meeting's name.
    EXPECT_EQ(player.playbackSnapshot(), (MeetingPlaybackSnapshot{false, 0, 0}));
    player.play();
    EXPECT_FALSE(player.playbackSnapshot().isPlaying);
    // The first meeting loads anew.
    EXPECT_NEAR(player.load(first).duration, 3, 0.01);
}

// Without a recording the failure names the file Kestu writes, not the older name the store
// falls back on, with or without the meeting's folder.
TEST_F(PlayerTest, AMissingRecordingIsNamedByTheFileKestuWrites) {
    for (bool withFolder : {false, true}) {
        auto id = MeetingID::random();
        if (withFolder) store.prepareMeetingFolder(id);
        try {
            player.load(id);
            ADD_FAILURE() << "loaded a recording that does not exist";
        } catch (const platform::media::MediaError& error) {
            EXPECT_STREQ(error.what(), "The audio file “recording.m4a” could not be found") << withFolder;
        }
    }
}

TEST_F(PlayerTest, SeeksWithinTheRecording) {
    auto id = addRecording(4);
    player.load(id);
    struct Case {
        double target, expected;
    };
    // Out-of-range targets are clamped. -5 and NaN go to 0, and 60 goes to the 4 s duration. The
    // 0.03 tolerance allows for where the position lands.
    for (auto c : {Case{2.5, 2.5}, Case{-5, 0}, Case{60, 4}, Case{std::numeric_limits<double>::quiet_NaN(), 0},
                   Case{1, 1}}) {
        player.seek(c.target);
        EXPECT_NEAR(player.playbackSnapshot().currentTime, c.expected, 0.03) << c.target;
    }
}

TEST_F(PlayerTest, ClearForgetsTheRecording) {
    auto id = addRecording(3);
    player.load(id);
    player.seek(2);
    player.clear();
    EXPECT_EQ(player.playbackSnapshot(), (MeetingPlaybackSnapshot{false, 0, 0}));
    // After clear, loading the same meeting starts at zero, not at the 2 s it had reached.
    EXPECT_EQ(player.load(id).currentTime, 0);
}
