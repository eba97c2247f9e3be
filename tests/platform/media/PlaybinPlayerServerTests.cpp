// The player on a real sound server of the test's own: what a desktop's pulsesink does that a
// fakesink does not (its clock runs with the server's stream, and the server can go away).
#include "platform/media/AacFileWriter.h"
#include "platform/media/PlaybinPlayer.h"
#include "ToneRecording.h"
#include "support/Eventually.h"
#include "support/PulseTestSupport.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace platform::media;
using namespace std::chrono_literals;
using kestu::testing::eventually;
using kestu::testing::writeToneRecording;
using kestu::testing::PrivatePulseDaemon;
using kestu::testing::TemporaryDirectory;

namespace {

const PlayerOptions desktopOutput{"pulsesink", {}};

// Runs `call` on a thread of its own and says whether it came back within a deadline that only
// a hang misses (a player call normally returns in milliseconds).
// A call that hangs is left behind on its thread (the test then fails), so the thread is detached.
template <typename Call>
bool returnsInTime(std::shared_ptr<PlaybinPlayer> player, Call call) {
    auto done = std::make_shared<std::promise<void>>();
    auto returned = done->get_future();
    std::thread([player, call, done] {
        call(*player);
        done->set_value();
    }).detach();
    return returned.wait_for(20s) == std::future_status::ready;
}

class PlaybinPlayerOnAServer : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("PULSE_SERVER", daemon.server().c_str(), 1); }
    PrivatePulseDaemon daemon;
    TemporaryDirectory dir;
};

}  // namespace

// A player made when a meeting is selected may wait a long time before its first Play: the sound
// must start with the press, not as late as the player was kept waiting. Each case waits 8 s
// before its Play, then needs the position to move well within that.
TEST_F(PlaybinPlayerOnAServer, PlayStartsAtOnceHoweverLongThePlayerWaited) {
    struct Case {
        const char* name;
        std::function<void(PlaybinPlayer&)> before;  // what the user did before the wait
        double from;                                 // where the position stands at the Play
    };
    const Case cases[] = {
        {"the first Play", [](PlaybinPlayer&) {}, 0},
        {"the first Play after a seek", [](PlaybinPlayer& p) { p.seek(5); }, 5},
        {"Play after a pause", [](PlaybinPlayer& p) {
             p.play();
             ASSERT_TRUE(eventually([&] { return p.currentTime() > 0.2; }, 20s));
             p.pause();
         }, -1},
    };
    for (const auto& c : cases) {
        PlaybinPlayer player(writeToneRecording(dir, 20.0), desktopOutput);
        c.before(player);
        double from = c.from >= 0 ? c.from : player.currentTime();
        std::this_thread::sleep_for(8s);
        player.play();
        EXPECT_TRUE(eventually([&] { return player.currentTime() > from + 0.3; }, 5s))
            << c.name << ": the position is still " << player.currentTime() << " s";
    }
}

// The server going away while the player is paused: the player learns it at the next Play, when
// the old stream fails; that Play prepares the output again and goes on from where the pause left
// it (not from the recording's start, and without a second press).
TEST_F(PlaybinPlayerOnAServer, AnOutputThatFailsDuringAPausePlaysOnFromThePauseAtTheNextPlay) {
    PlaybinPlayer player(writeToneRecording(dir, 20.0), desktopOutput);
    player.play();
    ASSERT_TRUE(eventually([&] { return player.currentTime() > 1.5; }, 20s));
    player.pause();
    const double paused = player.currentTime();
    daemon.kill();
    std::this_thread::sleep_for(1s);
    PrivatePulseDaemon again;
    ::setenv("PULSE_SERVER", again.server().c_str(), 1);
    // The press after the failure plays on from the pause, on the server that is there now.
    player.play();
    EXPECT_TRUE(eventually([&] { return player.isPlaying() && player.currentTime() > paused + 0.3; }, 20s))
        << "Play after the server came back: playing " << player.isPlaying() << " at " << player.currentTime()
        << " s (paused at " << paused << " s)";
    EXPECT_GE(player.currentTime(), paused);
}

// The server going away while the player plays: every call returns, the player stops, and a
// player made once a server is back plays.
TEST_F(PlaybinPlayerOnAServer, AServerThatDiesStopsThePlaybackAndEveryCallReturns) {
    auto player = std::make_shared<PlaybinPlayer>(writeToneRecording(dir, 20.0), desktopOutput);
    player->play();
    ASSERT_TRUE(eventually([&] { return player->currentTime() > 0.2; }, 20s));
    daemon.kill();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(returnsInTime(player, [](PlaybinPlayer& p) { p.isPlaying(); }))
        << "isPlaying() did not return after the server died";
    ASSERT_TRUE(returnsInTime(player, [](PlaybinPlayer& p) { p.currentTime(); }))
        << "currentTime() did not return after the server died";
    EXPECT_TRUE(eventually([&] { return !player->isPlaying(); }, 20s)) << "still playing with no server";
    ASSERT_TRUE(returnsInTime(player, [](PlaybinPlayer& p) { p.play(); })) << "play() did not return";
    ASSERT_TRUE(returnsInTime(player, [](PlaybinPlayer& p) { p.stop(); })) << "stop() did not return";

    PrivatePulseDaemon again;
    ::setenv("PULSE_SERVER", again.server().c_str(), 1);
    PlaybinPlayer next(dir / "recording.m4a", desktopOutput);
    next.play();
    EXPECT_TRUE(eventually([&] { return next.currentTime() > 0.2; }, 20s)) << "a new player did not play";
}

// A seek made while the server is gone, after playing or during a pause, and after a Play pressed
// meanwhile (which cannot play): the Play once the server is back plays, from where the user
// seeked, not from where the playback stopped. (A Play pressed while the server was gone left a
// pipeline that never prepared again.)
TEST_F(PlaybinPlayerOnAServer, ASeekWhileTheServerIsGoneMovesWhereTheNextPlayStarts) {
    struct Case {
        const char* name;
        bool pauseFirst;
        bool playWhileGone;
    };
    for (const Case& c : {Case{"the server died while playing", false, false},
                          Case{"the server died during a pause", true, false},
                          Case{"Play pressed while the server was gone", false, true}}) {
        SCOPED_TRACE(c.name);
        auto daemon = std::make_unique<PrivatePulseDaemon>();
        ::setenv("PULSE_SERVER", daemon->server().c_str(), 1);
        PlaybinPlayer player(writeToneRecording(dir, 20.0), desktopOutput);
        player.play();
        ASSERT_TRUE(eventually([&] { return player.currentTime() > 0.5; }, 20s));
        if (c.pauseFirst) player.pause();
        daemon->kill();
        ASSERT_TRUE(eventually([&] { return !player.isPlaying(); }, 20s)) << "still playing with no server";
        if (c.playWhileGone) {
            player.play();
            EXPECT_FALSE(player.isPlaying()) << "playing with no server";
        }
        player.seek(12.0);
        EXPECT_NEAR(player.currentTime(), 12.0, 0.05);
        daemon.reset();
        PrivatePulseDaemon again;
        ::setenv("PULSE_SERVER", again.server().c_str(), 1);
        player.play();
        ASSERT_TRUE(eventually([&] { return player.isPlaying() && player.currentTime() > 12.2; }, 20s))
            << "Play after the server came back: playing " << player.isPlaying() << " at " << player.currentTime()
            << " s";
        // Well short of the recording's end: it went on from the seek, not past it.
        EXPECT_LT(player.currentTime(), 19.0);
    }
}

