#include "CaptureTestSupport.h"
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

// A short burst of a tone: a click that the tone analysis can find.
std::vector<float> clicks(const std::vector<double>& at, double seconds) {
    std::vector<float> samples(static_cast<size_t>(seconds * 48000), 0.0f);
    for (double t : at) {
        auto burst = makeTone(3000, 0.5, 48000, 0.02);
        std::copy(burst.begin(), burst.end(), samples.begin() + static_cast<std::ptrdiff_t>(t * 48000));
    }
    return samples;
}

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
//
// The two test players are only as together as the server makes them: on a loaded PipeWire they
// do not always start on the same graph cycle, and what the server delivers then holds that skew
// too. A try with a click more than 20 ms apart is made again, up to three times; a pairing fault
// shows in every try, one of 0.1 s or more in any.
TEST_F(SharedDaemon, TheTwoSidesOfAClickStayTogether) {
    // Half a second in: on PipeWire the first moments of a new stream are over before its
    // recording is linked to it.
    const std::vector<double> at{0.5, 1.2, 1.9, 2.6, 3.3};
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        CaptureRun run(server);
        run.start();
        ASSERT_TRUE(eventually([&] { return run.frames() >= 48000; }));
        playTogether(server, {{microphoneSink, clicks(at, 3.8)}, {speakersSink, clicks(at, 3.8)}});
        // The last click reaches the recording after the timeline's own delay.
        std::this_thread::sleep_for(1s);
        run.capture().stop();
        auto mic = run.microphone();
        auto sys = run.system();
        ASSERT_EQ(mic.size(), sys.size());
        // Each click of each side, found in its own 0.7 s stretch around where the first one is.
        auto first = toneStretch(mic, 48000, 3000, 0.5);
        ASSERT_TRUE(first);
        double farthest = 0;
        for (size_t k = 0; k < at.size(); ++k) {
            SCOPED_TRACE(k);
            double expected = first->first + (at[k] - at[0]);
            auto from = static_cast<size_t>(std::max(0.0, expected - 0.3) * 48000);
            auto length = std::min<size_t>(static_cast<size_t>(0.6 * 48000), mic.size() - from);
            auto onMic = toneStretch(std::span<const float>(mic).subspan(from, length), 48000, 3000, 0.5);
            auto onSystem = toneStretch(std::span<const float>(sys).subspan(from, length), 48000, 3000, 0.5);
            ASSERT_TRUE(onMic && onSystem);
            EXPECT_NEAR(onSystem->first, onMic->first, 0.100);
            farthest = std::max(farthest, std::fabs(onSystem->first - onMic->first));
            std::printf("click %zu: system side %+.1f ms from the microphone's\n", k, (onSystem->first - onMic->first) * 1000);
        }
        // Each try's farthest click, in the XML report (--gtest_output=xml), so that a
        // drift over time shows.
        RecordProperty("try" + std::to_string(attempt) + "FarthestClickMilliseconds",
                       std::to_string(farthest * 1000));
        if (farthest <= 0.020) break;
        if (attempt == 3) {
            ADD_FAILURE() << "no try kept every click within 20 ms";
            break;
        }
    }
}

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
