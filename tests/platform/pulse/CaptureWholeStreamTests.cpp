#include "CaptureTestSupport.h"
#include "support/PulseTestSupport.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

using namespace platform::pulse;
using namespace kestu::testing;
using namespace std::chrono_literals;

namespace {

// How long a tone sounds in the samples, in seconds: the time its amplitude over the 10 ms around
// a moment is above half of `level`, to the millisecond. A stretch of it placed a little off
// still counts; what is missing does not.
double soundingSeconds(std::span<const float> samples, double frequency, double level) {
    const size_t window = 480, step = 48;
    size_t sounding = 0;
    for (size_t at = 0; at + window <= samples.size(); at += step)
        sounding += toneAmplitude(samples.subspan(at, window), 48000, frequency) > level / 2;
    return double(sounding * step) / 48000;
}

// The latency the server renders `sink` at, as it reports it (its configured latency): the length
// of the pieces it renders. Seconds; -1 when the server did not say.
double renderedPiece(const PrivatePulseDaemon& daemon, const std::string& sink) {
    const std::string text = daemon.pactlOutput("list sinks");
    const auto named = text.find("Name: " + sink + "\n");
    const auto configured = named == std::string::npos ? named : text.find(", configured ", named);
    if (configured == std::string::npos) return -1;
    return std::strtod(text.c_str() + configured + std::strlen(", configured "), nullptr) / 1e6;
}

}  // namespace

// Players that hand the server large buffers, on an output that nobody records at low latency and
// that PulseAudio suspends when idle (a headset nobody used): the recording holds all of their
// sound. PulseAudio renders an output in pieces as long as its recordings ask for, and
// the piece a new stream's recording is linked in is lost to it: the capture has the output render
// in short pieces. What a stream plays before its recording is linked cannot be had at all, and how
// long linking takes is the machine's (on a busy machine the tone lost its first 20 to 60 ms to
// it): a second of silence before the tone leaves that out of the measure.
TEST(WholeStream, AStreamWithLargeBuffersIsRecordedToItsEnd) {
    struct Case {
        const char* name;
        std::string sink;
        int latencyMilliseconds;  // what the player asks for; 0: its default
    };
    const std::string idleSink = "kestu_idle";
    PrivatePulseDaemon daemon;
    ASSERT_EQ(daemon.loadNullSink(idleSink), 0);
    ASSERT_EQ(daemon.pactl("load-module module-suspend-on-idle timeout=1"), 0);
    TemporaryDirectory dir;
    writeToneFile(dir / "tone.wav", 440, 0.5, 3.0, 1.0);
    for (const auto& c : {Case{"idle output, 200-ms buffers", idleSink, 200},
                          Case{"idle output, the player's own buffers", idleSink, 0}}) {
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_for(2s);  // long enough for the idle output to be suspended
        CaptureRun run(daemon.server());
        run.start();
        ASSERT_TRUE(eventually([&] { return run.frames() >= 48000 / 2; }, 30s)) << "the capture handed nothing over";
        double piece = -1;
        EXPECT_TRUE(eventually([&] { return (piece = renderedPiece(daemon, c.sink)) > 0 && piece <= 0.025; }, 30s))
            << "the output renders in pieces of " << piece << " s (0: it sleeps)";
        std::string latency = c.latencyMilliseconds ? " --latency-msec=" + std::to_string(c.latencyMilliseconds) : "";
        ASSERT_EQ(runWithServer(daemon.server(), "paplay -d " + c.sink + latency + " " + (dir / "tone.wav").string()), 0);
        // The end of the sound reaches the recording after the timeline's own delay.
        const auto target = run.frames() + 48000 * 2;
        ASSERT_TRUE(eventually([&] { return run.frames() >= target; }, 60s)) << "the capture stopped handing over";
        run.capture().stop();

        const double sounding = soundingSeconds(run.system(), 440, 0.5);
        std::printf("%s: the tone sounds for %.3f s\n", c.name, sounding);
        EXPECT_NEAR(sounding, 3.0, 0.025);
    }
}

// A call that starts on a headset nobody used, suspended when the recording began: the tone played
// on it lands in the recording whole from its first sample, beside a microphone click played at
// the same moment. (Woken by a recording stream, PulseAudio's output rendered two seconds of
// silence first and held the tone back by that long: the player's own clock stood still for 2 s.)
TEST(WholeStream, ATonePlayedOnAWokenOutputLandsWhereItPlayed) {
    const std::string idleSink = "kestu_idle";
    PrivatePulseDaemon daemon;
    ASSERT_EQ(daemon.loadNullSink(idleSink), 0);
    ASSERT_EQ(daemon.pactl("load-module module-suspend-on-idle timeout=1"), 0);
    std::vector<float> click(48000 * 3, 0.0f);
    auto burst = makeTone(3000, 0.5, 48000, 0.02);
    std::copy(burst.begin(), burst.end(), click.begin());
    auto tone = makeTone(440, 0.5, 48000, 2.0);
    tone.resize(click.size(), 0.0f);
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        std::this_thread::sleep_for(2s);  // long enough for the idle output to be suspended
        CaptureRun run(daemon.server());
        run.start();
        ASSERT_TRUE(eventually([&] { return run.frames() >= 48000 / 2; }, 30s)) << "the capture handed nothing over";
        playTogether(daemon.server(), {{microphoneSink, click}, {idleSink, tone}});
        const auto target = run.frames() + 48000 * 3;
        ASSERT_TRUE(eventually([&] { return run.frames() >= target; }, 60s)) << "the capture stopped handing over";
        run.capture().stop();
        auto onMicrophone = toneStretch(run.microphone(), 48000, 3000, 0.5);
        auto onSystem = toneStretch(run.system(), 48000, 440, 0.5);
        ASSERT_TRUE(onMicrophone && onSystem);
        const double offset = onSystem->first - onMicrophone->first;
        const double sounding = soundingSeconds(run.system(), 440, 0.5);
        std::printf("try %d: the tone starts %+.1f ms from the click and sounds for %.3f s\n", attempt, offset * 1000,
                    sounding);
        RecordProperty("try" + std::to_string(attempt) + "ToneStartMilliseconds", std::to_string(offset * 1000));
        EXPECT_NEAR(offset, 0.0, 0.100);
        EXPECT_NEAR(sounding, 2.0, 0.025);
        if (std::fabs(offset) <= 0.020) break;
        if (attempt == 3) {
            ADD_FAILURE() << "no try started the tone within 20 ms of the click";
            break;
        }
    }
}
