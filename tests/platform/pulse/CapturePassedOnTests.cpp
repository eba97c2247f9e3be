#include "CaptureTestSupport.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <random>

using namespace platform::pulse;
using namespace kestu::testing;
using namespace std::chrono_literals;

namespace {

// One second of many tones at random phases, which repeats without a seam: a sound whose level
// doubles (×1.4) when it is recorded twice, whatever the delay between the two copies, where a
// single tone might as well cancel out.
std::vector<float> chord() {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
    std::vector<float> samples(48000, 0.0f);
    for (double frequency : {300, 370, 450, 530, 610, 700, 790, 880, 1210, 1330, 1470, 1620, 1790, 1980, 2170, 2390}) {
        double start = phase(random);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] += static_cast<float>(0.05 * std::sin(2 * std::numbers::pi * frequency * double(i) / 48000 + start));
    }
    return samples;
}
const double chordLevel = 0.05 * std::sqrt(16 / 2.0);

struct PassedOnCase {
    const char* name;
    // Shell commands run against the test's own server before the recording starts.
    std::vector<std::string> setUp;
    // A process that passes sound on, kept while the recording runs (PipeWire's own tools).
    std::string helper;
    std::string playInto;  // where the chord is played
    bool pipeWireOnly = false;
};

void PrintTo(const PassedOnCase& c, std::ostream* out) { *out << c.name; }

class SoundPassedOn : public ::testing::TestWithParam<PassedOnCase> {};

}  // namespace

// Sound that the server passes on from one place to another (a filter sink and its output, a
// loopback) is heard once and recorded once: from the application's own stream, at the level it
// has when played straight into the speakers. A loopback of the microphone into an output adds
// nothing to the system side.
TEST_P(SoundPassedOn, IsRecordedOnce) {
    const auto& param = GetParam();
    if (param.pipeWireOnly && !testingPipeWire()) GTEST_SKIP() << "PipeWire's own tools";
    PrivatePulseDaemon daemon;
    ASSERT_EQ(daemon.pactl("load-module module-loopback source=kestu_microphone sink=kestu_headset latency_msec=20"), 0);
    for (const auto& command : param.setUp) ASSERT_EQ(runWithServer(daemon.server(), command + " >/dev/null"), 0) << command;
    std::optional<ChildProcess> helper;
    if (!param.helper.empty()) helper.emplace(daemon.environment() + "exec " + param.helper + " >/dev/null 2>&1");
    // The server announces what a helper made a moment after it made it.
    ASSERT_TRUE(eventually(
        [&] { return runWithServer(daemon.server(), "pactl list short sinks | grep -qw " + param.playInto) == 0; }));
    TonePlayer voice(daemon.server(), microphoneSink, 1000, 0.4);
    TonePlayer music(daemon.server(), param.playInto, chord());
    CaptureRun run(daemon.server());
    run.start();
    ASSERT_TRUE(eventually([&] { return run.frames() >= 48000 * 4; }));
    run.capture().stop();
    auto system = run.system();
    auto microphone = run.microphone();
    std::span<const float> systemTail = std::span<const float>(system).last(96000);
    std::span<const float> microphoneTail = std::span<const float>(microphone).last(96000);
    EXPECT_NEAR(typicalLevel(systemTail, 48000), chordLevel, chordLevel * 0.15);
    EXPECT_LT(typicalToneAmplitude(systemTail, 48000, 1000), 0.01);
    // The microphone's level, not its tone: PipeWire skips a few samples of a source now and then
    // while a loopback links it to another output's clock.
    EXPECT_NEAR(typicalLevel(microphoneTail, 48000), 0.4 / std::sqrt(2), 0.03);
    EXPECT_TRUE(run.events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Relays, SoundPassedOn,
    ::testing::Values(
        PassedOnCase{"PlayedStraightIntoTheSpeakers", {}, {}, speakersSink},
        PassedOnCase{"IntoAFilterSink",
                     {"pactl load-module module-remap-sink sink_name=kestu_filter master=kestu_speakers"},
                     {},
                     "kestu_filter"},
        PassedOnCase{"IntoASinkLoopedBackToTheSpeakers",
                     {"pactl load-module module-null-sink sink_name=kestu_virtual format=float32le rate=48000 channels=2",
                      "pactl load-module module-loopback source=kestu_virtual.monitor sink=kestu_speakers latency_msec=20"},
                     {},
                     "kestu_virtual"},
        // What an effects application or a filter chain sets up on PipeWire: a virtual sink whose
        // sound a PipeWire client of its own plays into the speakers.
        PassedOnCase{"IntoAVirtualSinkOfPipeWire",
                     {},
                     "pw-loopback --capture-props='media.class=Audio/Sink node.name=kestu_effects' "
                     "--playback-props='target.object=kestu_speakers'",
                     "kestu_effects",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });
