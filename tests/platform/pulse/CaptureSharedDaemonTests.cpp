#include "CaptureTestSupport.h"
#include "ClickPairing.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"

#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace platform::pulse;
using namespace kestu::testing;
using namespace std::chrono_literals;

namespace {

class SharedDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        server = sharedPulseServer();
        if (server.empty()) GTEST_SKIP() << "no test sound server: run through scripts/run-tests.sh";
    }
    std::string server;
};

}  // namespace

TEST_F(SharedDaemon, RecordsTheMicrophoneAndTheSpeakersAsSeparateMatchingBuffers) {
    TonePlayer speakers(server, speakersSink, 440, 0.5);
    TonePlayer microphone(server, microphoneSink, 1000, 0.4);
    CaptureRun run(server);
    run.start();
    // Past the tones' own start-up, then two seconds of both.
    ASSERT_TRUE(eventually([&] { return run.frames() >= 48000 * 3; }));
    run.capture().stop();
    EXPECT_FALSE(run.malformed());
    EXPECT_TRUE(run.events().empty());
    auto mic = run.microphone();
    auto sys = run.system();
    ASSERT_EQ(mic.size(), sys.size());
    std::span<const float> micTail(mic.data() + mic.size() - 96000, 96000);
    std::span<const float> sysTail(sys.data() + sys.size() - 96000, 96000);
    EXPECT_NEAR(typicalToneAmplitude(micTail, 48000, 1000), 0.4, 0.04);
    EXPECT_LT(typicalToneAmplitude(micTail, 48000, 440), 0.02);
    EXPECT_NEAR(typicalToneAmplitude(sysTail, 48000, 440), 0.5, 0.05);
    EXPECT_LT(typicalToneAmplitude(sysTail, 48000, 1000), 0.02);
}

// Every other application's stream on every output is system audio; what plays into the sink that
// feeds the microphone is the microphone's only.
TEST_F(SharedDaemon, SystemAudioIsEveryStreamOnEveryOutput) {
    TemporaryDirectory dir;
    writeToneFile(dir / "speakers.wav", 440, 0.4, 30);
    writeToneFile(dir / "headset.wav", 660, 0.3, 30);
    OtherApplication music(server, speakersSink, dir / "speakers.wav");
    OtherApplication call(server, headsetSink, dir / "headset.wav");
    TonePlayer microphone(server, microphoneSink, 1000, 0.4);
    CaptureRun run(server);
    run.start();
    // The players' own start-up (paplay buffers two seconds on PipeWire), then two seconds of all.
    ASSERT_TRUE(eventually([&] { return run.frames() >= 48000 * 5; }));
    run.capture().stop();
    EXPECT_FALSE(run.malformed());
    EXPECT_TRUE(run.events().empty());
    auto mic = run.microphone();
    auto sys = run.system();
    std::span<const float> micTail(mic.data() + mic.size() - 96000, 96000);
    std::span<const float> sysTail(sys.data() + sys.size() - 96000, 96000);
    EXPECT_NEAR(typicalToneAmplitude(sysTail, 48000, 440), 0.4, 0.04);
    EXPECT_NEAR(typicalToneAmplitude(sysTail, 48000, 660), 0.3, 0.03);
    EXPECT_LT(typicalToneAmplitude(sysTail, 48000, 1000), 0.01);
    EXPECT_NEAR(typicalToneAmplitude(micTail, 48000, 1000), 0.4, 0.04);
    EXPECT_LT(typicalToneAmplitude(micTail, 48000, 440), 0.01);
}

// A click played on the microphone and on the speakers at the same moment is at the same place
// on both sides, click after click.
TEST_F(SharedDaemon, TheTwoSidesOfAClickStayTogether) { expectClicksTogether(server, speakersSink); }

TEST_F(SharedDaemon, LooksUpDevicesByName) {
    SerialQueue queue("test lookups");
    Capture capture(queue, "Kestu tests", server);
    capture.connect();
    auto info = capture.serverInfo();
    EXPECT_EQ(info.defaultSinkName, speakersSink);
    EXPECT_EQ(info.defaultSourceName, microphoneSource);
    auto microphone = capture.source(microphoneSource);
    ASSERT_TRUE(microphone);
    EXPECT_FALSE(microphone->isMonitor);
    EXPECT_EQ(microphone->sampleRate, 48000u);
    EXPECT_EQ(microphone->channels, 1);
    auto monitor = capture.source(speakersSink + ".monitor");
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->isMonitor);
    EXPECT_FALSE(capture.source("no_such_source"));
}
