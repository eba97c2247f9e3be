#include "support/TimelineSimulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

using namespace kestu::testing;
using platform::pulse::StreamTimeline;

namespace {

constexpr double rate = 48000;

StreamTimeline::Settings settings() { return StreamTimeline::Settings{}; }

SimulatedSource microphoneSource(double clock = 1) {
    SimulatedSource source;
    source.clock = clock;
    source.signal = sawtooth;
    return source;
}

// A stream delivered the way PipeWire's pulse server does under load: a quantum at a time, held
// up now and then.
SimulatedSource streamSource(double start, double end, double clock = 1) {
    SimulatedSource source;
    source.start = start;
    source.end = end;
    source.clock = clock;
    source.chunkSeconds = 1024.0 / rate;
    source.jitterMean = 0.005;
    source.signal = sawtooth;
    return source;
}

// What a recording looks like: for each output frame, the capture time the microphone's sawtooth
// gives, and the system side's value.
struct Recording {
    std::vector<float> microphone, system;
    void operator()(std::int64_t, const std::vector<float>& m, const std::vector<float>& s) {
        microphone.insert(microphone.end(), m.begin(), m.end());
        system.insert(system.end(), s.begin(), s.end());
    }
    // The capture time of output frame i, by the microphone.
    double time(std::size_t i) const { return sawtoothTime(microphone[i]); }
    // The microphone time of the first and last frames where the system side sounds.
    std::optional<std::pair<double, double>> soundingStretch(std::size_t from = 0, std::size_t to = SIZE_MAX) const {
        std::optional<std::size_t> first, last;
        const std::size_t end = std::min({to, system.size(), microphone.size()});
        for (std::size_t i = from; i < end; ++i)
            if (system[i] != 0) {
                if (!first) first = i;
                last = i;
            }
        if (!first) return std::nullopt;
        return std::make_pair(time(*first), time(*last));
    }
    // The largest gap between the capture times the two sides give, over frames where the system
    // side sounds, skipping `settle` seconds of output and the frames whose microphone time is within
    // `edge` of the sawtooth's edge (resampling blurs the values there into either side of it).
    double largestMisalignment(double settle = 0, double edge = 0) const {
        double worst = 0;
        for (auto i = static_cast<std::size_t>(settle * rate); i < system.size(); ++i) {
            if (system[i] == 0 || time(i) < edge || time(i) > sawtoothPeriod - edge) continue;
            worst = std::max(worst, std::fabs(sawtoothDifference(sawtoothTime(system[i]), time(i))));
        }
        return worst;
    }
};

// What the timeline makes of the microphone and one stream (its id also seeds its deliveries),
// run until `seconds`.
Recording recordOneStream(SimulatedSource microphone, SimulatedSource stream, double seconds, std::uint32_t id = 1) {
    TimelineSimulation simulation(settings());
    simulation.addMicrophone(std::move(microphone));
    simulation.addStream(id, std::move(stream));
    Recording recording;
    simulation.run(seconds, std::ref(recording));
    return recording;
}

}  // namespace

// Two clocks that differ by 100 ppm drift 0.72 s apart in two hours. The loop keeps them
// together without a step: the system side never moves by more than one sample's step more or
// less than it should.
TEST(StreamTimeline, KeepsStreamsWithTheirOwnClocksOnTheMicrophonesOverTwoHours) {
    struct Case {
        const char* name;
        double microphoneClock, streamClock;
    };
    for (auto c : {Case{"stream 100 ppm fast", 1.0, 1.0001}, Case{"stream 100 ppm slow", 1.0, 0.9999},
                   Case{"both off, 100 ppm apart", 1.00005, 0.99995}}) {
        SCOPED_TRACE(c.name);
        TimelineSimulation simulation(settings());
        auto microphone = microphoneSource(c.microphoneClock);
        microphone.signal = triangle;
        simulation.addMicrophone(microphone);
        auto stream = streamSource(1, 7200, c.streamClock);
        stream.signal = triangle;
        // Now and then the server holds a delivery up for a while.
        stream.spikeChance = 0.01;
        simulation.addStream(1, stream);

        const double nominalStep = 2 * sawtoothHeight / sawtoothPeriod / rate;
        double worstAtEnd = 0, worstAfterSettling = 0;
        std::size_t steps = 0, frames = 0;
        std::optional<float> previousMic, previousSys;
        simulation.run(7200, [&](std::int64_t first, const std::vector<float>& mic, const std::vector<float>& sys) {
            for (std::size_t i = 0; i < sys.size(); ++i, ++frames) {
                double outputSeconds = double(first + std::int64_t(i)) / rate;
                std::optional<float> lastMic = std::exchange(previousMic, mic[i]);
                std::optional<float> lastSys = std::exchange(previousSys, sys[i]);
                if (sys[i] == 0 || !lastSys || *lastSys == 0 || !lastMic) continue;
                double step = double(sys[i]) - double(*lastSys);
                if (std::fabs(std::fabs(step) - nominalStep) > nominalStep) ++steps;
                double error = std::fabs(sawtoothDifference(triangleTime(sys[i], step > 0),
                                                            triangleTime(mic[i], mic[i] > *lastMic)));
                if (outputSeconds > 60) worstAfterSettling = std::max(worstAfterSettling, error);
                if (outputSeconds > 7100) worstAtEnd = std::max(worstAtEnd, error);
            }
        });
        EXPECT_GT(frames, std::size_t(7199 * rate * c.microphoneClock));
        EXPECT_LT(worstAtEnd, 0.020);
        EXPECT_LT(worstAfterSettling, 0.020);
        EXPECT_EQ(steps, 0u);
    }
}

TEST(StreamTimeline, PlacesAStreamWhereItsTimingSays) {
    struct Case {
        const char* name;
        std::function<void(SimulatedSource&)> change;
        double microphoneClock;
    };
    for (const auto& c : std::vector<Case>{
             {"on time", [](SimulatedSource&) {}, 1},
             {"first delivery held up", [](SimulatedSource& s) { s.firstDelay = 0.25; }, 1},
             {"delivered in large pieces", [](SimulatedSource& s) { s.chunkSeconds = 0.1; }, 1},
             // A private PipeWire on a busy machine runs 2 % slow, the microphone and every
             // stream alike.
             {"every clock slow", [](SimulatedSource& s) { s.clock = 0.98; }, 0.98},
         }) {
        SCOPED_TRACE(c.name);
        auto stream = streamSource(2, 4);
        c.change(stream);
        const Recording recording = recordOneStream(microphoneSource(c.microphoneClock), stream, 6);
        auto stretch = recording.soundingStretch();
        ASSERT_TRUE(stretch);
        EXPECT_NEAR(stretch->first, 2.0, 0.002);
        EXPECT_NEAR(stretch->second, 4.0, 0.002);
        EXPECT_LT(recording.largestMisalignment(), 0.002);
    }
}

TEST(StreamTimeline, APausedStreamLeavesSilenceForThePause) {
    // A paused player's stream delivers nothing while paused, then goes on.
    auto stream = streamSource(1, 7);
    stream.pauses = {{3, 3.5}, {5, 6.5}};
    const Recording recording = recordOneStream(microphoneSource(), stream, 8);
    for (auto [from, to] : {std::pair{1.0, 3.0}, std::pair{3.5, 5.0}, std::pair{6.5, 7.0}}) {
        SCOPED_TRACE(from);
        auto first = std::size_t((from + 0.01) * rate), last = std::size_t((to - 0.01) * rate);
        auto stretch = recording.soundingStretch(first - std::size_t(0.02 * rate), last + std::size_t(0.02 * rate));
        ASSERT_TRUE(stretch);
        EXPECT_NEAR(stretch->first, from, 0.003);
        EXPECT_NEAR(stretch->second, to, 0.003);
    }
    EXPECT_LT(recording.largestMisalignment(), 0.003);
}

TEST(StreamTimeline, StreamsPlayingAtOnceAreAdded) {
    TimelineSimulation simulation(settings());
    simulation.addMicrophone(microphoneSource());
    auto first = streamSource(1, 5);
    first.signal = [](double) { return 0.1f; };
    auto second = streamSource(3, 7);
    second.signal = [](double) { return 0.25f; };
    simulation.addStream(1, first);
    simulation.addStream(2, second);
    Recording recording;
    simulation.run(8, std::ref(recording));
    auto at = [&](double seconds) {
        for (std::size_t i = 0; i < recording.microphone.size(); ++i)
            if (recording.time(i) >= seconds) return recording.system[i];
        return -1.0f;
    };
    EXPECT_FLOAT_EQ(at(0.5), 0.0f);
    EXPECT_FLOAT_EQ(at(2), 0.1f);
    EXPECT_FLOAT_EQ(at(4), 0.35f);
    EXPECT_FLOAT_EQ(at(6), 0.25f);
    EXPECT_FLOAT_EQ(at(7.5), 0.0f);
}

// Without the microphone the recording goes on by the arrival clock, and the microphone comes
// back where its timing says.
TEST(StreamTimeline, GoesOnWithoutTheMicrophone) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> microphonePauses;
    };
    for (const auto& c : {Case{"stalls mid-meeting", {{2, 4}}}, Case{"starts late", {{0, 3}}}}) {
        SCOPED_TRACE(c.name);
        auto microphone = microphoneSource();
        microphone.pauses = c.microphonePauses;
        const Recording recording = recordOneStream(microphone, streamSource(0, 8), 8);
        // The system side sounds throughout; its sawtooth gives each frame's time.
        ASSERT_GT(recording.system.size(), std::size_t(7.5 * rate));
        auto [from, to] = c.microphonePauses.front();
        std::size_t silent = 0, aligned = 0, misaligned = 0;
        for (std::size_t i = 0; i < recording.system.size(); ++i) {
            if (recording.system[i] == 0) continue;  // the stream's last deliveries came after the stop
            double t = sawtoothTime(recording.system[i]);
            if (t > from + 0.05 && t < to - 0.05) {
                silent += recording.microphone[i] == 0;
            } else if (t > to + 0.05 || t < from - 0.05) {
                bool close = std::fabs(sawtoothDifference(t, recording.time(i))) < 0.005;
                (close ? aligned : misaligned) += 1;
            }
        }
        EXPECT_GT(silent, std::size_t((to - from - 0.2) * rate));
        EXPECT_EQ(misaligned, 0u);
        EXPECT_GT(aligned, std::size_t(3 * rate));
    }
}

TEST(StreamTimeline, FlushGivesOutEverythingTheMicrophoneDelivered) {
    TimelineSimulation simulation(settings());
    simulation.addMicrophone(microphoneSource());
    simulation.addStream(1, streamSource(0.5, 10));
    Recording recording;
    simulation.run(3, std::ref(recording), true);
    // The last delivery before 3 s arrived by then, 10 ms late at least.
    EXPECT_NEAR(double(recording.microphone.size()) / rate, 3.0, 0.05);
    auto stretch = recording.soundingStretch();
    ASSERT_TRUE(stretch);
    EXPECT_NEAR(stretch->first, 0.5, 0.002);
}

// A monitor stream that loses a few milliseconds now and then (each loss too short to count as a
// pause) gets ahead of its timing, faster than the drift loop follows, until the timeline moves it
// back where it belongs. What was mixed already is never mixed again: the stream's sawtooth never
// steps back in the recording.
TEST(StreamTimeline, NoSampleOfAStreamIsMixedTwice) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> losses;
    };
    // Pieces of `lost` seconds lost every `every` seconds between 1.2 s and 6.5 s.
    auto losses = [](double lost, double every) {
        std::vector<std::pair<double, double>> stretches;
        for (double t = 1.2; t < 6.5; t += every) stretches.push_back({t, t + lost});
        return stretches;
    };
    for (const auto& c : {Case{"8 ms every 0.15 s", losses(0.008, 0.15)}, Case{"5 ms every 0.1 s", losses(0.005, 0.1)}}) {
        SCOPED_TRACE(c.name);
        auto stream = streamSource(1, 7.9);
        stream.pauses = c.losses;
        const Recording recording = recordOneStream(microphoneSource(), stream, 8.5);
        std::size_t repeated = 0;
        std::optional<double> latest;
        for (float value : recording.system) {
            if (value == 0) continue;
            double t = sawtoothTime(value);
            if (latest && sawtoothDifference(t, *latest) < -0.005) ++repeated;
            if (!latest || sawtoothDifference(t, *latest) > 0) latest = t;
        }
        EXPECT_EQ(repeated, 0u);
        // Its end lands within the error the timeline corrects by a jump rather than by its loop.
        auto after = recording.soundingStretch(std::size_t(5.5 * rate));
        ASSERT_TRUE(after);
        EXPECT_NEAR(after->second, 7.9, 0.1);
    }
}

// A loaded server holds a playing stream's deliveries up for longer than a pause takes to show,
// then hands them over in a burst. The stream did not pause: it stays where its timing says.
TEST(StreamTimeline, AStreamHeldUpWithoutPausingStaysInPlace) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> holdUps;
    };
    for (const auto& c : std::vector<Case>{
             {"60 ms once", {{2.5, 0.06}}},
             {"98 ms once", {{2.5, 0.098}}},
             {"53 ms then 98 ms", {{2.2, 0.053}, {3.1, 0.098}}},
             {"70 ms every half second", {{1.6, 0.07}, {2.1, 0.07}, {2.6, 0.07}, {3.1, 0.07}, {3.6, 0.07}}},
             {"150 ms once", {{2.5, 0.15}}},
             {"250 ms once", {{2.5, 0.25}}},
             {"80 ms near the end", {{3.9, 0.08}}},
         }) {
        SCOPED_TRACE(c.name);
        for (unsigned seed = 0; seed < 4; ++seed) {
            SCOPED_TRACE(seed);
            auto stream = streamSource(1, 4);
            stream.holdUps = c.holdUps;
            const Recording recording = recordOneStream(microphoneSource(), stream, 5, 1 + seed);
            auto stretch = recording.soundingStretch();
            ASSERT_TRUE(stretch);
            EXPECT_NEAR(stretch->first, 1.0, 0.003);
            EXPECT_NEAR(stretch->second, 4.0, 0.003);
            EXPECT_LT(recording.largestMisalignment(), 0.003);
        }
    }
}

// What the loop did over a simulated minute: its rate's largest deviation from 1 after the first
// 10 s, and from 10 to 58 s where the system side was read, against the output (the capture time of
// its sample at each output frame minus that frame's place: without drift it stays put) and against
// the microphone. Frames next to the sawtooth's edge, which resampling blurs, say nothing.
struct LoopWatch {
    double fastest = 0;
    double lowest = 1e9, highest = -1e9;              // against the output
    double nearest = 1e9, farthest = -1e9;            // against the microphone
    double apart() const { return std::max(std::fabs(nearest), std::fabs(farthest)); }

    void run(TimelineSimulation& simulation, double edge) {
        auto nearEdge = [edge](double time) {
            double phase = std::fmod(time, sawtoothPeriod);
            return phase < edge || phase > sawtoothPeriod - edge;
        };
        simulation.run(60, [&](std::int64_t first, const std::vector<float>& mic, const std::vector<float>& sys) {
            for (const auto& report : simulation.timeline().streams())
                if (double(first) / rate > 10) fastest = std::max(fastest, std::fabs(report.rate - 1));
            for (std::size_t i = 0; i < sys.size(); ++i) {
                double at = double(first + std::int64_t(i)) / rate;
                if (sys[i] == 0 || at < 10 || at > 58) continue;
                double system = sawtoothTime(sys[i]), microphone = sawtoothTime(mic[i]);
                if (nearEdge(system) || nearEdge(microphone) || nearEdge(at)) continue;
                double placement = sawtoothDifference(system, at), apart = sawtoothDifference(system, microphone);
                lowest = std::min(lowest, placement);
                highest = std::max(highest, placement);
                nearest = std::min(nearest, apart);
                farthest = std::max(farthest, apart);
            }
        });
    }
};

// PipeWire's microphone path now and then loses or repeats one quantum (256 samples) where the
// outputs' streams keep time: the microphone's clock jumps once. That is no drift: the system side
// keeps its own timing, without the loop rushing after the jump (which shows as small steps of the
// system side against the sound it records), and stays within 20 ms of the microphone.
TEST(StreamTimeline, AOneOffJumpOfTheMicrophonesClockIsNotChased) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> jumps;
        std::vector<std::pair<double, double>> holdUps;
    };
    const double quantum = 256 / rate;
    for (const auto& c : std::vector<Case>{
             {"256 samples lost", {{20, quantum}}, {}},
             {"256 samples repeated", {{20, -quantum}}, {}},
             {"lost, then repeated", {{20, quantum}, {40, -quantum}}, {}},
             // Every delivery late for longer than a jump takes to show: no jump at all.
             {"held up for 0.7 s", {}, {{20, 0.7}}},
         }) {
        SCOPED_TRACE(c.name);
        TimelineSimulation simulation(settings());
        auto microphone = microphoneSource();
        microphone.clockJumps = c.jumps;
        microphone.holdUps = c.holdUps;
        simulation.addMicrophone(microphone);
        simulation.addStream(1, streamSource(1, 60));
        LoopWatch loop;
        loop.run(simulation, 0.01);
        std::printf("%s: system side moved %.2f ms, its rate at most %.0f ppm off, %.1f ms from the microphone\n",
                    c.name, (loop.highest - loop.lowest) * 1000, loop.fastest * 1e6, loop.apart() * 1000);
        EXPECT_LT(loop.highest - loop.lowest, 0.001);
        EXPECT_LT(loop.fastest, 100e-6);
        EXPECT_LT(loop.apart(), 0.020);
    }
}

// The microphone's clock jumps by more than the loop can take in (a long stretch lost or repeated):
// the system side moves to its place at once, skipping ahead or waiting with silence, and stays
// within 20 ms of the microphone (what it leaves out of a jump). (Found ahead of its place, it
// used to mix one more block before it waited: 28.5 ms off after 150 ms repeated, 23.7 ms after
// 300 ms.)
TEST(StreamTimeline, AFarJumpOfTheMicrophonesClockIsMovedToAtOnce) {
    for (double jump : {0.15, -0.15, 0.3, -0.3}) {
        SCOPED_TRACE(jump);
        auto microphone = microphoneSource();
        microphone.clockJumps = {{10, jump}};
        const double worst = recordOneStream(microphone, streamSource(1, 30), 30).largestMisalignment(12, 0.05);
        std::printf("the microphone's clock jumped %+.0f ms: the system side %.1f ms from it at most after 2 s\n", jump * 1000,
                    worst * 1000);
        EXPECT_LT(worst, 0.021);
    }
}

// A busy PipeWire now and then delivers one source's samples a quantum later from then on, the
// microphone's or a stream's, each at a moment of its own, and when it stops for a while, every
// source's samples by as much (its graph skipped those cycles).
// Nothing was lost and the clock is one: the loop stays near zero and places no steps, and the
// system side keeps its place beside the microphone, within the spread of the deliveries' timing
// (after a stop, within what the first deliveries after it tell). The loop once followed each such
// step as a drift, at 800 ppm and more, and moved the system side 4.7 ms; after the stops, seconds.
TEST(StreamTimeline, OnOneClockLaterDeliveriesAreNotChased) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> microphoneSteps, streamSteps;
        double fastest;
    };
    const double quantum = 256 / rate;
    for (const auto& c : std::vector<Case>{
             {"a quantum later now and then",
              {{12, quantum}, {25, quantum}, {26, quantum}, {38, quantum}, {50, quantum}},
              {{18, quantum}, {31, quantum}, {44, 2 * quantum}},
              100e-6},
             {"the server stops for a tenth of a second", {{15, 0.1}, {35, 0.1}}, {{15, 0.1}, {35, 0.1}}, 200e-6},
             // A stop holds one source up a few quanta more or less than the other (its deliveries
             // waited on graph cycles of their own): the stream goes on by its own samples all the
             // same. The timeline once moved it by the difference, 15-19 ms.
             {"the server stops, the stream held up a few quanta more or less",
              {{15, 0.1}, {35, 0.1}},
              {{15, 0.1 + 3 * quantum}, {35, 0.1 - 2 * quantum}},
              200e-6},
             {"the server stops, the microphone held up three quanta more", {{15, 0.1 + 3 * quantum}}, {{15, 0.1}}, 200e-6},
             // The microphone's deliveries held back in a burst, by more than a lost stretch's
             // allowance within half a second: 21.6 ms, then 10.6 ms. (The loop once went after
             // what was over 20 ms, and left the system side 12.9 ms off.)
             {"the microphone held back 32 ms within half a second", {{20, 0.0216}, {20.4, 0.0106}}, {}, 100e-6},
         }) {
        SCOPED_TRACE(c.name);
        TimelineSimulation simulation(settings());
        auto microphone = microphoneSource();
        microphone.latencySteps = c.microphoneSteps;
        simulation.addMicrophone(microphone);
        auto stream = streamSource(1, 60);
        stream.latencySteps = c.streamSteps;
        simulation.addStream(1, stream);
        LoopWatch loop;
        // (A side placed tens of milliseconds off reads the blur at the sawtooth's edge as seconds
        // off: the frames within 30 ms of it are left out.)
        loop.run(simulation, 0.03);
        std::printf("%s: system side moved %.2f ms, its rate at most %.0f ppm off, %.1f ms from the microphone\n",
                    c.name, (loop.highest - loop.lowest) * 1000, loop.fastest * 1e6, loop.apart() * 1000);
        EXPECT_LT(loop.highest - loop.lowest, 0.002);
        EXPECT_LT(loop.fastest, c.fastest);
        EXPECT_LT(loop.apart(), 0.002);
    }
}

// A stream whose first deliveries reach the timeline after the moments they belong to were given
// out (an output woken from suspension delivers its first sound late): what cannot be placed is
// counted, and with what was placed makes up the whole stream.
TEST(StreamTimeline, CountsWhatArrivedTooLateToBePlaced) {
    struct Case {
        const char* name;
        double firstDelay;
        bool anyLeftOut;
    };
    for (auto c : {Case{"on time", 0, false}, Case{"0.25 s late", 0.25, false}, Case{"1 s late", 1.0, true},
                   Case{"2 s late", 2.0, true}}) {
        SCOPED_TRACE(c.name);
        TimelineSimulation simulation(settings());
        simulation.addMicrophone(microphoneSource());
        auto stream = streamSource(1, 5);
        stream.firstDelay = c.firstDelay;
        simulation.addStream(1, stream);
        Recording recording;
        simulation.run(7, std::ref(recording));
        std::size_t sounding = 0;
        for (float value : recording.system) sounding += value != 0;
        const double leftOut = double(simulation.timeline().framesLeftOut()) / rate;
        EXPECT_EQ(leftOut > 0, c.anyLeftOut) << leftOut;
        EXPECT_NEAR(double(sounding) / rate + leftOut, 4.0, 0.005);
    }
}

// The microphone and a stream on one clock that runs slow against the arrival clock (a private
// PipeWire on a busy machine, 0.2 to 2 % slow): no drift between them, no jump of either. The
// loop stays near zero and places no steps; the system side keeps its place beside the
// microphone. (The steady rise of the microphone's offsets was once taken for a run of jumps of its
// clock, which the streams then followed in steps with the loop at its limit.)
TEST(StreamTimeline, OnOneSlowClockTheLoopStaysNearZero) {
    for (double clock : {0.998, 0.992, 0.98}) {
        SCOPED_TRACE(clock);
        TimelineSimulation simulation(settings());
        simulation.addMicrophone(microphoneSource(clock));
        simulation.addStream(1, streamSource(1, 60, clock));
        LoopWatch loop;
        loop.run(simulation, 0.05);
        std::printf("clock %.3f: the loop's rate at most %.0f ppm off, the system side %.2f to %.2f ms from the "
                    "microphone\n",
                    clock, loop.fastest * 1e6, loop.nearest * 1000, loop.farthest * 1000);
        EXPECT_LT(loop.fastest, 100e-6);
        EXPECT_LT(loop.farthest - loop.nearest, 0.001);
        EXPECT_LT(loop.apart(), 0.002);
    }
}

// A machine too busy to run the sound server stops it for a second and a half: every source, the
// microphone and the stream alike, delivers nothing, then what was held up. Nothing paused or
// stalled: Stop in the middle of it waits for both sides, the microphone's held-up sound is all in
// the recording (none of it replaced by silence), and the stream keeps its place beside it, with
// nothing of it left out as too late. (The microphone was taken as stalled after a second of the
// server's silence and the stream as paused after a quarter: the silence put in the microphone's
// place pushed its held-up sound out.)
TEST(StreamTimeline, AStreamIsWaitedForWhileTheServerStandsStill) {
    struct Case {
        const char* name;
        std::function<void(SimulatedSource&)> stall;
    };
    constexpr double from = 3, seconds = 1.5;
    for (const auto& c : std::vector<Case>{
             {"then hands over what it held up", [=](SimulatedSource& s) { s.holdUps = {{from, seconds}}; }},
             {"and goes on later from where it was", [=](SimulatedSource& s) { s.latencySteps = {{from, seconds}}; }},
         }) {
        SCOPED_TRACE(c.name);
        auto sources = [&] {
            auto microphone = microphoneSource();
            auto stream = streamSource(1, 6);
            c.stall(microphone);
            c.stall(stream);
            return std::pair{microphone, stream};
        };
        // Stop near the end of the standstill, for a moment in it: neither side is there yet.
        {
            auto [microphone, stream] = sources();
            TimelineSimulation simulation(settings());
            simulation.addMicrophone(microphone);
            simulation.addStream(1, stream);
            simulation.run(from + seconds - 0.1, [](std::int64_t, const auto&, const auto&) {}, false);
            EXPECT_FALSE(simulation.timeline().hasArrived(from + 0.5, from + seconds - 0.1));
        }
        auto [microphone, stream] = sources();
        TimelineSimulation simulation(settings());
        simulation.addMicrophone(microphone);
        simulation.addStream(1, stream);
        Recording recording;
        simulation.run(7.9, std::ref(recording));

        // The microphone's sawtooth goes on frame by frame, without silence in it.
        std::size_t broken = 0;
        for (std::size_t i = 1; i < recording.microphone.size(); ++i) {
            const double step = sawtoothDifference(recording.time(i), recording.time(i - 1));
            broken += recording.time(i) > 0.01 && std::fabs(step - 1 / rate) > 1e-4;
        }
        const double leftOut = double(simulation.timeline().framesLeftOut()) / rate;
        auto stretch = recording.soundingStretch();
        ASSERT_TRUE(stretch);
        std::printf("server stood still %.1f s %s: %zu breaks in the microphone side, %.3f s of the stream left out, "
                    "the stream %.1f ms from the microphone at most\n",
                    seconds, c.name, broken, leftOut, recording.largestMisalignment() * 1000);
        EXPECT_EQ(broken, 0u);
        EXPECT_EQ(leftOut, 0.0);
        EXPECT_NEAR(stretch->first, 1.0, 0.003);
        EXPECT_NEAR(stretch->second, 6.0, 0.003);
        EXPECT_LT(recording.largestMisalignment(), 0.003);
    }
}
