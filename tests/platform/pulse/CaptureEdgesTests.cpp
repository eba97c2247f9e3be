// The edges of a recording: sound that plays when it starts and when it stops. Each case runs on a
// server of its own, with an output that no reader keeps awake (a headset nobody used).
#include "CaptureTestSupport.h"
#include "ClickPairing.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>

using namespace platform::pulse;
using namespace kestu::testing;
using namespace std::chrono_literals;

namespace {

const std::string idleSink = "kestu_idle";
constexpr double rate = 48000;
// toneStretch gives the middle of a 10-ms window: a tone that sounds from the first sample is found
// at 5 ms.
constexpr double halfWindow = 0.005;

class RecordingEdges : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(daemon.loadNullSink(idleSink), 0); }
    PrivatePulseDaemon daemon;
};

// Seconds of the recording before the tone is first heard in it.
std::optional<double> silenceBefore(std::span<const float> samples, double frequency, double level) {
    auto stretch = toneStretch(samples, rate, frequency, level);
    if (!stretch) return std::nullopt;
    return stretch->first - halfWindow;
}

// A ramp that rises from 0.1 to 0.8 over eight seconds and starts again: each sample tells which
// sample of its player it is (modulo eight seconds), and no sample of it is silence.
constexpr std::uint64_t rampLength = 8 * 48000;
float rampSample(std::uint64_t at) { return static_cast<float>(0.1 + 0.7 * double(at % rampLength) / rampLength); }
// Which sample of the ramp `value` is, as a number of samples after `near` (within half the
// period of it).
double rampIndexNear(float value, double near) {
    double index = (double(value) - 0.1) / 0.7 * rampLength;
    return near + std::remainder(index - near, double(rampLength));
}

// The level at which `samples` carry the ramp, against the level it was played at: how fast the
// ramp rises in them, over 10-ms stretches, against how fast it rises as played (the median, so
// that the ramp starting again or a quantum the server lost leaves it as it is); NaN when no
// stretch is long enough.
double rampLevel(std::span<const float> samples) {
    constexpr std::size_t stretch = 480;
    constexpr double rise = 0.7 / rampLength * stretch;
    std::vector<double> levels;
    for (std::size_t at = 0; at + stretch < samples.size(); at += stretch / 10)
        levels.push_back((double(samples[at + stretch]) - double(samples[at])) / rise);
    if (levels.empty()) return std::nan("");
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

}  // namespace

// An application that already plays on an output no one reads when the recording starts: what it
// plays from the moment the recording begins is in the recording, from its first frame. (PulseAudio
// renders such an output as far ahead as its clients allow, and PipeWire links a new recording a
// few quanta late: that much of the tone was missing at the start.)
TEST_F(RecordingEdges, AToneAlreadyPlayingIsInTheRecordingFromItsStart) {
    for (unsigned latency : {10u, 40u, 200u, 2000u}) {
        SCOPED_TRACE("the player asks for " + std::to_string(latency) + " ms");
        TimedPlayer player(daemon.server(), idleSink, 440, 0.5, latency);
        ASSERT_TRUE(player.waitUntilPlayed(0.5)) << "the tone did not play";
        CaptureRun run(daemon.server());
        run.start();
        ASSERT_TRUE(eventually([&] { return run.frames() >= 48000; })) << "the capture handed nothing over";
        run.capture().stop();
        auto silence = silenceBefore(run.system(), 440, 0.5);
        ASSERT_TRUE(silence) << "the tone is not in the recording";
        std::printf("%u-ms player: the tone is first heard %.1f ms into the recording\n", latency, *silence * 1000);
        EXPECT_LE(*silence, 0.010);
    }
}

// Applications that play through Stop, on the microphone and on an output: what played until Stop
// is in the recording, by the server's own clock: the last frame of each side holds the sample its
// player had played when Stop was called, or a later one, at the level it played. A player started
// just before Stop on an output no one reads is in it too, from its first hundredths of a second.
TEST_F(RecordingEdges, WhatPlaysUntilStopIsInTheRecording) {
    struct Case {
        const char* name;
        std::string output;
        bool startJustBefore;
    };
    for (const Case& c : {Case{"playing through Stop on the speakers", speakersSink, false},
                          Case{"playing through Stop on an output no one reads", idleSink, false},
                          Case{"started just before Stop on an output no one reads", idleSink, true}}) {
        SCOPED_TRACE(c.name);
        TimedPlayer microphone(daemon.server(), microphoneSink, rampSample);
        std::optional<TimedPlayer> player;
        if (!c.startJustBefore) player.emplace(daemon.server(), c.output, rampSample);
        CaptureRun run(daemon.server());
        run.start();
        ASSERT_TRUE(eventually([&] { return run.frames() >= 48000; })) << "the capture handed nothing over";
        if (c.startJustBefore) {
            player.emplace(daemon.server(), c.output, rampSample);
            // Stop once the server says the player has played for a while: the wall clock of a
            // loaded machine cannot tell.
            ASSERT_TRUE(player->waitUntilPlayed(0.05)) << "the player did not play";
        }
        // What each player had played before Stop (the server's clock runs on meanwhile: Stop
        // comes later, never sooner).
        const double playedOnOutput = player->playedSeconds() * rate, playedOnMicrophone = microphone.playedSeconds() * rate;
        run.capture().stop();
        const auto sys = run.system(), mic = run.microphone();
        ASSERT_FALSE(sys.empty());
        // Silence at the end of the system side: the player's last moments are missing there.
        const auto lastSound = std::find_if(sys.rbegin(), sys.rend(), [](float v) { return v != 0.0f; });
        const double silentEnd = double(lastSound - sys.rbegin()) / rate;
        std::printf("%s: the system side's last %.1f ms are silent\n", c.name, silentEnd * 1000);
        ASSERT_EQ(silentEnd, 0.0) << "the player's last moments are missing";
        const double missingOnOutput = playedOnOutput - rampIndexNear(sys.back(), playedOnOutput);
        const double missingOnMicrophone = playedOnMicrophone - rampIndexNear(mic.back(), playedOnMicrophone);
        std::printf("%s: the recording ends %+.1f ms (system side) and %+.1f ms (microphone) short of what had "
                    "played at Stop\n",
                    c.name, missingOnOutput / rate * 1000, missingOnMicrophone / rate * 1000);
        EXPECT_LE(missingOnOutput / rate, 0.002);
        EXPECT_LE(missingOnMicrophone / rate, 0.002);
        // The player's first sample, where the system side begins to sound.
        auto first = std::find_if(sys.begin(), sys.end(), [](float v) { return v != 0.0f; });
        ASSERT_NE(first, sys.end()) << "the player is not in the recording";
        // At the level the player played it, or the ramp's values tell other samples than the
        // ones recorded (a new stream on PipeWire came out 3 dB loud).
        const double level = rampLevel({&*first, std::size_t(sys.end() - first)});
        std::printf("%s: the system side carries the player at %.3f of its level\n", c.name, level);
        EXPECT_NEAR(level, 1.0, 0.03) << "the player is recorded at another level than it played";
        if (c.startJustBefore) {
            const double firstIndex = rampIndexNear(*first, 0);
            std::printf("%s: the system side begins with the player's sample %.0f (%.1f ms in)\n", c.name, firstIndex,
                        firstIndex / rate * 1000);
            // PulseAudio loses the piece (10 ms) in which a new stream's recording is linked; a busy
            // one renders two at once now and then. PipeWire's session manager links the recording
            // once the stream plays, one to five of its quanta (5-27 ms) into it here, and later on
            // a busier machine.
            EXPECT_LE(firstIndex / rate, testingPipeWire() ? 0.1 : 0.021);
        }
    }
}

namespace {

enum class When { acrossStop, justAfterStop, beforeStop };
struct StallCase {
    const char* name;
    When when;
    double seconds;  // how long the server stands still
};

// A machine too busy to run the sound server stops it for a while (SIGSTOP, SIGCONT) while
// applications play on the microphone and on an output: what had played at Stop, by the server's
// clock, is in the recording on both sides all the same, at its end. (Stop gave up after a second
// while the server stood still, with the last deliveries before the standstill still in it:
// either side's ramp ended up to 8 ms short.)
void expectWhatPlayedUntilStopThoughTheServerStalls(PrivatePulseDaemon& daemon, const std::vector<StallCase>& cases) {
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        TimedPlayer microphone(daemon.server(), microphoneSink, rampSample);
        TimedPlayer player(daemon.server(), speakersSink, rampSample);
        CaptureRun run(daemon.server());
        run.start();
        ASSERT_TRUE(eventually([&] { return run.frames() >= 48000; })) << "the capture handed nothing over";
        const auto pids = daemon.serverPids();
        auto standStill = [&](bool still) {
            for (int pid : pids) ::kill(pid, still ? SIGSTOP : SIGCONT);
        };
        if (c.when == When::beforeStop) {
            standStill(true);
            std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
            standStill(false);
            std::this_thread::sleep_for(1500ms);
        }
        // What each player had played before Stop, read before the server stops (a stopped
        // server's clock stands still; the players' estimate of it would run on).
        const double playedOnOutput = player.playedSeconds() * rate, playedOnMicrophone = microphone.playedSeconds() * rate;
        std::thread staller;
        if (c.when == When::acrossStop) {
            standStill(true);
            staller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
                standStill(false);
            });
            std::this_thread::sleep_for(200ms);
        } else if (c.when == When::justAfterStop) {
            staller = std::thread([&] {
                std::this_thread::sleep_for(10ms);
                standStill(true);
                std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
                standStill(false);
            });
        }
        const auto stopping = std::chrono::steady_clock::now();
        run.capture().stop();
        const double stopTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
        if (staller.joinable()) staller.join();
        // Per side: how far the last of the ramp in it is short of what had played at Stop, and how
        // much of the recording follows it (seconds). A server that stood still renders silence
        // for what its players could not give it meanwhile: the ramp's last sample is told by
        // the frames before it, which run on by one.
        auto end = [](const std::vector<float>& side, double played) {
            constexpr std::size_t behind = 8;
            auto readable = [&](std::size_t i) { return side[i] >= 0.101f && side[i] <= 0.799f; };
            for (std::size_t i = side.size(); i-- > behind;) {
                if (!readable(i) || !readable(i - behind)) continue;
                const double index = rampIndexNear(side[i], played);
                if (std::fabs(index - rampIndexNear(side[i - behind], index - behind) - behind) > 2) continue;
                return std::pair{(played - index) / rate, double(side.size() - 1 - i) / rate};
            }
            return std::pair{played / rate, double(side.size()) / rate};
        };
        const auto [missingOnOutput, afterOutput] = end(run.system(), playedOnOutput);
        const auto [missingOnMicrophone, afterMicrophone] = end(run.microphone(), playedOnMicrophone);
        std::printf("server stopped %s: Stop took %.0f ms; the ramp ends %+.1f ms (system side) and %+.1f ms "
                    "(microphone) short of what had played at Stop, %.1f ms and %.1f ms before the recording does\n",
                    c.name, stopTook * 1000, missingOnOutput * 1000, missingOnMicrophone * 1000, afterOutput * 1000,
                    afterMicrophone * 1000);
        EXPECT_LE(missingOnOutput, 0.002);
        EXPECT_LE(missingOnMicrophone, 0.002);
    }
}

}  // namespace

// The server stands still across Stop, or from just after it.
TEST_F(RecordingEdges, WhatPlaysUntilStopIsInTheRecordingThoughTheServerStalls) {
    expectWhatPlayedUntilStopThoughTheServerStalls(
        daemon, {{"1.5 s across Stop", When::acrossStop, 1.5}, {"3 s across Stop", When::acrossStop, 3},
                 {"1.5 s just after Stop", When::justAfterStop, 1.5}, {"3 s just after Stop", When::justAfterStop, 3}});
}

// The server stood still for a while and went on 1.5 s before Stop.
TEST_F(RecordingEdges, WhatPlaysUntilStopIsInTheRecordingAfterTheServerStalled) {
    if (testingPipeWire())
        GTEST_SKIP() << "after a standstill that ended before Stop, what PipeWire tells the test players "
                        "they played stood from 1.14 s behind to 0.07 s ahead of the ramp at the "
                        "recording's end (beside 8 busy loops): it does not tell what played until Stop";
    expectWhatPlayedUntilStopThoughTheServerStalls(
        daemon, {{"1.5 s ending 1.5 s before Stop", When::beforeStop, 1.5}, {"3 s ending 1.5 s before Stop", When::beforeStop, 3}});
}

namespace {

// Which sample of the ramp each frame of one side holds; NaN where it says nothing (silence, or
// next to where the ramp starts again).
std::vector<double> rampIndices(const std::vector<float>& samples) {
    std::vector<double> indices(samples.size(), std::nan(""));
    std::optional<std::pair<double, std::size_t>> last;  // the last index read, and its frame
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] < 0.101f || samples[i] > 0.799f) continue;
        const double index = rampIndexNear(samples[i], last ? last->first + double(i - last->second) : 0);
        last = {index, i};
        indices[i] = index;
    }
    return indices;
}

// What the server did to a ramp on its way, by a plain recording of its source: each place where
// the ramp moved against the recording's own samples (a quantum of the player's sound lost,
// repeated or held back), and the frames the server said it lost. Empty when it came through
// whole.
std::string rampMoves(const char* side, SourceRecording& recording) {
    const std::vector<double> indices = rampIndices(recording.samples());
    std::string moves;
    char text[160];
    std::optional<double> lastLag;  // the last index minus its frame
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (std::isnan(indices[i])) continue;
        const double lag = indices[i] - double(i);
        // The recording passes the player's samples through: the ramp reads to a small part of
        // a sample.
        if (lastLag && std::fabs(lag - *lastLag) > 2) {
            std::snprintf(text, sizeof text, "%s ramp moved by %+.0f samples at %.2f s; ", side, lag - *lastLag,
                          double(i) / rate);
            moves += text;
        }
        lastLag = lag;
    }
    if (indices.size() < 48000 || !lastLag) moves += std::string(side) + " ramp did not come; ";
    if (const std::size_t lost = recording.lostFrames(); lost > 0) {
        std::snprintf(text, sizeof text, "%s recording lost %zu frames; ", side, lost);
        moves += text;
    }
    return moves;
}

// For each tenth of a second of the recording, how far the system side's ramp is from the
// microphone's (seconds); pieces where either says nothing are skipped (as NaN).
std::vector<double> rampOffsets(const std::vector<double>& microphone, const std::vector<double>& system) {
    const std::size_t piece = 4800;
    std::vector<double> offsets;
    for (std::size_t at = 0; at + piece <= std::min(microphone.size(), system.size()); at += piece) {
        double sum = 0;
        for (std::size_t i = at; i < at + piece; ++i) sum += std::remainder(system[i] - microphone[i], double(rampLength));
        offsets.push_back(sum / double(piece) / rate);
    }
    return offsets;
}

// How the system side kept its place, by its offsets from the microphone (a tenth of a second
// each, NaN where they say nothing): split where an offset steps by over a quarter of a millisecond
// from the last one read, each stretch of a second or more against its own middle (a step that two
// tenths share leaves a shorter one between), and the steps between those stretches. With
// `wholeQuantaAreTheServers`, a step by a whole number of PipeWire's quanta (256 samples, which
// the test's streams bring the server to) is counted apart: the server's path lost or repeated it.
struct PlaceKept {
    double farthest = 0;  // from its stretch's middle
    int steps = 0;
    int quantumSteps = 0;
    std::size_t judged = 0;  // tenths in the stretches judged
};
PlaceKept placeKept(const std::vector<double>& offsets, bool wholeQuantaAreTheServers) {
    const double quantum = 256 / rate;
    std::vector<std::vector<double>> stretches(1);
    std::optional<double> before;
    for (double offset : offsets) {
        if (std::isnan(offset)) continue;
        if (before && std::fabs(offset - *before) > 0.00025) stretches.emplace_back();
        stretches.back().push_back(offset);
        before = offset;
    }
    auto mean = [](auto first, auto last) { return std::accumulate(first, last, 0.0) / double(last - first); };
    PlaceKept kept;
    std::optional<double> lastEnd;  // where the stretch before ended (its last half second)
    for (const std::vector<double>& stretch : stretches) {
        if (stretch.size() < 10) continue;
        std::vector<double> sorted = stretch;
        std::sort(sorted.begin(), sorted.end());
        const double middle = sorted[sorted.size() / 2];
        for (double offset : stretch) kept.farthest = std::max(kept.farthest, std::fabs(offset - middle));
        kept.judged += stretch.size();
        // The step itself, from where one stretch ends to where the next begins: a stretch's own
        // slow movement is judged apart, above.
        if (lastEnd) {
            const double step = mean(stretch.begin(), stretch.begin() + 5) - *lastEnd, quanta = std::round(step / quantum);
            const bool wholeQuanta = quanta != 0 && std::fabs(step - quanta * quantum) < 0.0003;
            ++(wholeQuantaAreTheServers && wholeQuanta ? kept.quantumSteps : kept.steps);
        }
        lastEnd = mean(stretch.end() - 5, stretch.end());
    }
    return kept;
}

std::vector<float> rampLoop() {
    std::vector<float> samples(rampLength);
    for (std::uint64_t i = 0; i < rampLength; ++i) samples[i] = rampSample(i);
    return samples;
}

}  // namespace

// The microphone and an output on one clock (one server, no drift between them): the system side
// keeps its place beside the microphone's. The loop that keeps streams on other clocks with the
// microphone stays near zero here and places no steps: each tenth of a second's offset stays within
// a quarter of a millisecond of the last one read before it, and within a millisecond of where it
// settled. (A private PipeWire on a busy machine delivers each stream's samples a quantum later now
// and then, which once sent the loop after it as after a drift: 92-122 ms in 40 s; and a burst of
// the microphone's, 3 ms in a try.)
//
// A busy PipeWire also loses, repeats or holds back quanta of the test players' own sound on its
// way (one every 10-20 s on a quiet machine, dozens beside a load of 8 to 40 on 8 cores): each side
// is recorded apart as well, plainly, from the same source, and a try in which that shows the
// server moving a player's ramp, or losing frames, says nothing of the capture. The capture records
// the speakers' player by a recording of that player alone, a path on which PipeWire loses a
// quantum now and then that the output's monitor keeps (the system side stepped 5.3 ms where
// neither the microphone's nor the monitor's recording moved): the player is recorded that way too.
// That recording shows most of those losses, but not all (one in seven here: two recordings of one
// player lose quanta apart), so on PipeWire a step of the system side by whole quanta is the
// server's, and the place is judged between such steps. A spoiled try is made again; when the
// server moves the ramps in every try, the case is skipped, saying what the server did.
TEST_F(RecordingEdges, OnOneClockTheSystemSideKeepsItsPlace) {
    TonePlayer microphone(daemon.server(), microphoneSink, rampLoop());
    TonePlayer speakers(daemon.server(), speakersSink, rampLoop());
    constexpr int tries = 3;
    std::string spoiled;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        SCOPED_TRACE(attempt);
        SourceRecording microphoneReference(daemon.server(), microphoneSource, 1);
        SourceRecording speakersReference(daemon.server(), speakersSink + ".monitor", 2);
        SourceRecording playerReference(daemon.server(), SourceRecording::OfPlayer{speakersSink, "test tone"}, 2);
        CaptureRun run(daemon.server());
        run.start();
        ASSERT_TRUE(eventually([&] { return run.frames() >= 48000 * 40; }, 120s)) << "the capture stopped handing over";
        run.capture().stop();
        spoiled = rampMoves("the microphone's", microphoneReference) + rampMoves("the speakers'", speakersReference) +
                  rampMoves("the speakers' player's", playerReference);
        auto offsets = rampOffsets(rampIndices(run.microphone()), rampIndices(run.system()));
        // Past the first seconds, in which the timing settles.
        offsets.erase(offsets.begin(), offsets.begin() + 50);
        std::vector<double> sorted;
        for (double o : offsets)
            if (!std::isnan(o)) sorted.push_back(o);
        if (sorted.size() < 200u) {
            ASSERT_FALSE(spoiled.empty()) << "the ramps are not in the recording";
            std::printf("one clock, try %d spoiled: %s\n", attempt, spoiled.c_str());
            continue;
        }
        std::sort(sorted.begin(), sorted.end());
        const double middle = sorted[sorted.size() / 2];
        double farthest = 0, largestStep = 0, steepest = 0;
        int steps = 0;
        std::optional<double> before;  // the last tenth that said something: a step beside a silent
                                       // one (where the ramp starts again) is a step all the same
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            if (std::isnan(offsets[i])) continue;
            farthest = std::max(farthest, std::fabs(offsets[i] - middle));
            if (before) {
                double step = std::fabs(offsets[i] - *before);
                largestStep = std::max(largestStep, step);
                steps += step > 0.00025;
            }
            before = offsets[i];
            // How fast the system side moves over a second: the loop's rate off 1, and any step.
            if (i >= 10 && !std::isnan(offsets[i - 10])) steepest = std::max(steepest, std::fabs(offsets[i] - offsets[i - 10]));
        }
        const PlaceKept kept = placeKept(offsets, testingPipeWire());
        std::printf("one clock, try %d: system side %+.2f ms from the microphone, within %.3f ms of it; largest move in "
                    "0.1 s %.3f ms; %d moves over 0.25 ms; over a second at most %.0f ppm; between its steps within "
                    "%.3f ms, %d steps and %d of whole quanta, %.1f s judged\n",
                    attempt, middle * 1000, farthest * 1000, largestStep * 1000, steps, steepest * 1e6, kept.farthest * 1000,
                    kept.steps, kept.quantumSteps, double(kept.judged) / 10);
        // What the capture did in a try in which the server moved the ramps is shown, and judged
        // by nothing.
        if (!spoiled.empty()) {
            std::printf("one clock, try %d spoiled: %s\n", attempt, spoiled.c_str());
            continue;
        }
        EXPECT_GE(kept.judged, 200u) << "the system side stepped too often to be judged";
        EXPECT_LE(kept.farthest, 0.001);
        EXPECT_EQ(kept.steps, 0);
        return;
    }
    GTEST_SKIP() << "in each of " << tries << " tries the server moved the test players' own sound; last: " << spoiled;
}

// The server stops for a tenth of a second every two and a half (SIGSTOP, SIGCONT: a machine too
// busy to run it) while clicks play on the microphone and on two outputs at the same moments. A
// stall holds up both sides alike and moves neither: each click's system side stays within 20 ms of
// its microphone side, before, during and after the stalls.
TEST_F(RecordingEdges, AStalledServerMovesNeitherSideOfAClick) {
    // On PipeWire, whose graph stops with it, each output's clicks once came up to 30-40 ms from the
    // microphone's after a stall beside busy loops, and stayed 15-20 ms off for seconds: the loop
    // followed the two sides' stalls as a drift wherever they differed by a quantum. Each stall
    // also costs a test player's sound a few quanta of its own, a different number on each side,
    // and beside other work a click of the microphone's now and then: each side is recorded apart
    // as well, and a click whose sides the server moved apart is not judged (see
    // expectClicksTogether). Nor is one within a second after a stall, when the sides may still be
    // coming back together. The first stall comes 2.5 s into the clicks: the case says something
    // once a click a second after it is judged.
    ServerMoves serverDid;
    constexpr double firstStall = 2.5, stallEvery = 2.6;
    serverDid.judges = [&](double t) {
        const double sinceStall = std::fmod(t - (firstStall - 0.1), stallEvery);
        return t < firstStall - 0.1 || sinceStall > 1.2;
    };
    std::vector<double> at;
    for (double t = 0.5; t < 10.0; t += 0.5) at.push_back(t);
    expectClicksTogether(daemon.server(), {speakersSink, headsetSink}, at, [&](const std::function<void()>& play) {
        std::atomic<bool> playing = true;
        std::thread staller([&] {
            while (playing) {
                for (int i = 0; i < 25 && playing; ++i) std::this_thread::sleep_for(100ms);
                if (!playing) break;
                for (int pid : daemon.serverPids()) ::kill(pid, SIGSTOP);
                std::this_thread::sleep_for(100ms);
                for (int pid : daemon.serverPids()) ::kill(pid, SIGCONT);
            }
        });
        try {
            play();
        } catch (...) {
            playing = false;
            staller.join();
            throw;
        }
        playing = false;
        staller.join();
    }, &serverDid);
    if (!serverDid.failed && serverDid.judgedUntil < 3.5)
        GTEST_SKIP() << "in every try the server moved the test players' own sound apart at the first stall; last: "
                     << serverDid.last;
}
