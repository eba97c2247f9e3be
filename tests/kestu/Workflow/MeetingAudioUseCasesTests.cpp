/*
 * Checks that each audio use case passes its request to the player and returns the player's
 * snapshot taken after the call. LoggingPlayer records each command's name and updates a snapshot
 * to match, so one test can follow a sequence of load, toggle, seek, read and clear.
 */
#include "kestu/Workflow/MeetingAudioUseCases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestu {
namespace {

// A player that logs what it is asked and reports a snapshot that follows the calls.
class LoggingPlayer final : public MeetingAudioPlaying {
public:
    // Command names in call order; reading the snapshot adds nothing.
    std::vector<std::string> log;
    MeetingPlaybackSnapshot snapshot;

    // Every load reports 90 seconds, whatever the meeting.
    MeetingPlaybackSnapshot load(const MeetingID&) override {
        log.push_back("load");
        snapshot.duration = 90;
        return snapshot;
    }
    void play() override {
        log.push_back("play");
        snapshot.isPlaying = true;
    }
    void pause() override {
        log.push_back("pause");
        snapshot.isPlaying = false;
    }
    void seek(double seconds) override {
        // Logs whole seconds, so seek(30.0) is written as "seek 30".
        log.push_back("seek " + std::to_string(static_cast<int>(seconds)));
        snapshot.currentTime = seconds;
    }
    MeetingPlaybackSnapshot playbackSnapshot() override { return snapshot; }
    // Resets the snapshot to its default: not playing, at 0, no duration.
    void clear() override {
        log.push_back("clear");
        snapshot = {};
    }
};

// One player is shared by every use case, so each one sees the state left by the one before.
TEST(MeetingAudioUseCasesTest, EachOperationReportsThePlayerAfterIt) {
    auto player = std::make_shared<LoggingPlayer>();
    const Meeting meeting({.id = MeetingID::random(), .title = "Stand-up", .status = MeetingStatus::completed});

    EXPECT_EQ(DefaultLoadMeetingAudioUseCase(player).execute(meeting), (MeetingPlaybackSnapshot{false, 0, 90}));
    DefaultToggleMeetingAudioPlaybackUseCase toggle(player);
    // Given false (not playing), toggle plays; the later call with true pauses.
    EXPECT_TRUE(toggle.execute(false).isPlaying);
    // The seek keeps playback running and moves only the time: {true, 30, 90}.
    EXPECT_EQ(DefaultSeekMeetingAudioUseCase(player).execute(30), (MeetingPlaybackSnapshot{true, 30, 90}));
    EXPECT_FALSE(toggle.execute(true).isPlaying);
    // Reading only returns the snapshot, which is why the log below has no entry for it.
    EXPECT_EQ(DefaultReadMeetingAudioPlaybackUseCase(player).execute(), (MeetingPlaybackSnapshot{false, 30, 90}));
    DefaultClearMeetingAudioUseCase(player).execute();
    EXPECT_EQ(player->log, (std::vector<std::string>{"load", "play", "seek 30", "pause", "clear"}));
}

} // namespace
} // namespace kestu
