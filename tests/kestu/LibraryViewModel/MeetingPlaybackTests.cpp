/*
 * Tests MeetingPlayback on its own, built from five audio use cases that share one fake player. A
 * manual clock drives the position reads while audio plays, and a callback counts each start or
 * resume of play. Loading publishes a paused snapshot with the recording's length. Ticks then read
 * the player's position until it reaches the end, and a failed load throws and leaves an empty
 * snapshot.
 */
#include "kestu/LibraryViewModel/MeetingPlayback.h"

#include "LibraryViewModelFixture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kestu {
namespace {

using namespace testing;

// The playback alone, over the fake player and a manual clock.
class MeetingPlaybackTest : public ::testing::Test {
protected:
    MeetingPlaybackTest() { testApplication(); }

    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    // Counts the playback's callback, which runs once per play or resume.
    int plays = 0;
    MeetingPlayback playback{{std::make_shared<DefaultLoadMeetingAudioUseCase>(player),
                              std::make_shared<DefaultToggleMeetingAudioPlaybackUseCase>(player),
                              std::make_shared<DefaultSeekMeetingAudioUseCase>(player),
                              std::make_shared<DefaultReadMeetingAudioPlaybackUseCase>(player),
                              std::make_shared<DefaultClearMeetingAudioUseCase>(player)},
                             clock, [this] { ++plays; }};
    const Meeting meeting = makeMeeting(MeetingStatus::completed, "A", 1772350000);
};

TEST_F(MeetingPlaybackTest, PlaysReadsThePositionWhilePlayingAndStopsReadingAtTheEnd) {
    QSignalSpy changed(&playback, &MeetingPlayback::playbackChanged);
    playback.load(meeting);
    // Paused at 0 out of 120, the fake recording's length; loading the same meeting again produces
    // an equal snapshot.
    EXPECT_EQ(playback.snapshot(), (MeetingPlaybackSnapshot{false, 0, 120}));
    playback.load(meeting);
    EXPECT_EQ(changed.count(), 1) << "the same snapshot again signals nothing";

    playback.seek(100);
    playback.toggle();
    EXPECT_TRUE(playback.snapshot().isPlaying);
    EXPECT_EQ(plays, 1);
    player->advance(5);
    clock->advance(0.25);
    EXPECT_EQ(playback.snapshot().currentTime, 105);

    playback.pause();
    EXPECT_FALSE(playback.snapshot().isPlaying);
    EXPECT_EQ(clock->pending(), 0);
    playback.pause();  // not playing: nothing happens
    playback.toggle();
    EXPECT_EQ(plays, 2) << "a resume counts again";
    player->advance(20);
    clock->advance(0.25);
    // After the seek to 100 and 5 seconds of play, 20 more seconds would pass the 120 end, so the
    // read stops at 120, not playing, and schedules no further tick.
    EXPECT_EQ(playback.snapshot(), (MeetingPlaybackSnapshot{false, 120, 120}));
    EXPECT_EQ(clock->pending(), 0) << "the reading ended by itself";

    playback.clear();
    EXPECT_EQ(playback.snapshot(), MeetingPlaybackSnapshot{});
    EXPECT_FALSE(player->loaded());
}

TEST_F(MeetingPlaybackTest, AFailingLoadLeavesNothingLoadedAndThrows) {
    playback.load(meeting);
    player->loadFailure = "The recording cannot be read";
    const Meeting other = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    // The failing load also drops the audio that was loaded before, leaving an empty snapshot.
    EXPECT_THROW(playback.load(other), std::runtime_error);
    EXPECT_EQ(playback.snapshot(), MeetingPlaybackSnapshot{});
}

} // namespace
} // namespace kestu
