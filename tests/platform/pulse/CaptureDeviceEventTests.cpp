#include "CaptureTestSupport.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace platform::pulse;
using namespace kestu::testing;
using namespace std::chrono_literals;

namespace {

struct EventCase {
    const char* name;
    std::function<void(PrivatePulseDaemon&)> act;
    std::vector<CaptureEvent> expected;
};

void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }

class CaptureDeviceEvents : public ::testing::TestWithParam<EventCase> {};

}  // namespace

TEST_P(CaptureDeviceEvents, ReportsWhatHappenedToTheDevices) {
    PrivatePulseDaemon daemon;
    CaptureRun run(daemon.server());
    run.start();
    ASSERT_TRUE(eventually([&] { return run.frames() >= 9600; }));
    GetParam().act(daemon);
    if (!GetParam().expected.empty() && !eventually([&] { return !run.events().empty(); })) {
        // What the server says now, in the test's output, for whoever reads a failure.
        runWithServer(daemon.server(), "pactl info | grep -i default; pactl list short sources");
        FAIL() << "no report within the deadline";
    }
    // Time for a stray report to arrive.
    std::this_thread::sleep_for(500ms);
    auto events = run.events();
    if (GetParam().expected.empty()) {
        EXPECT_TRUE(events.empty());
    } else {
        for (auto event : events) EXPECT_EQ(event, GetParam().expected.front());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, CaptureDeviceEvents,
    ::testing::Values(
        EventCase{"OwnStreamsAndOtherClients",
                  [](PrivatePulseDaemon& d) {
                      // Another recording stream, another device and a source change that is not ours.
                      TonePlayer other(d.server(), speakersSink, 300, 0.1);
                      ASSERT_EQ(d.pactl("load-module module-null-sink sink_name=other"), 0);
                      ASSERT_EQ(d.pactl("set-source-volume kestu_microphone 50%"), 0);
                      std::this_thread::sleep_for(200ms);
                  },
                  {}},
        EventCase{"DefaultSourceChanged",
                  [](PrivatePulseDaemon& d) { ASSERT_EQ(d.pactl("set-default-source kestu_mic_sink.monitor"), 0); },
                  {CaptureEvent::defaultMicrophoneChanged}},
        EventCase{"MicrophoneUnloaded",
                  [](PrivatePulseDaemon& d) { ASSERT_EQ(d.pactl("unload-module module-remap-source"), 0); },
                  {CaptureEvent::microphoneRemoved}},
        EventCase{"DaemonKilled", [](PrivatePulseDaemon& d) { d.kill(); }, {CaptureEvent::connectionLost}}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

struct HandlerCase {
    const char* name;
    bool holdReport;  // else a delivery is held
};

void PrintTo(const HandlerCase& c, std::ostream* out) { *out << c.name; }

class CaptureDisconnect : public ::testing::TestWithParam<HandlerCase> {};

// Keeps the first handler call after it is armed from returning until disconnect has returned, or
// for long enough that a disconnect that waits for the handler is seen to.
class HeldHandler {
public:
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    void hold() {
        std::unique_lock lock(mutex_);
        if (!armed_ || entered_) return;
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 2s, [&] { return disconnected_; });
        ranPastDisconnect_ = disconnected_;
    }
    bool waitUntilEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, generousDeadline, [&] { return entered_; });
    }
    void disconnected() {
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        changed_.notify_all();
    }
    bool ranPastDisconnect() {
        std::lock_guard lock(mutex_);
        return ranPastDisconnect_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false, entered_ = false, disconnected_ = false, ranPastDisconnect_ = false;
};

}  // namespace

// Whoever frees what the handlers use once the capture is disconnected (a test's recorded samples,
// a session's writer) must find no handler still running: a delivery or a report that was under
// way when disconnect was called has finished by the time it returns.
TEST_P(CaptureDisconnect, WaitsForAHandlerUnderWay) {
    PrivatePulseDaemon daemon;
    HeldHandler held;
    std::atomic<size_t> frames = 0;
    SerialQueue queue("test capture");
    {
        Capture capture(queue, "Kestu tests", daemon.server());
        const bool holdReport = GetParam().holdReport;
        startOnDefaultMicrophone(
            capture, {},
            [&](CaptureEvent) {
                if (holdReport) held.hold();
            },
            [&](std::span<const CaptureBuffer> buffers) {
                frames += buffers[0].byteSize / sizeof(float);
                if (!holdReport) held.hold();
            });
        ASSERT_TRUE(eventually([&] { return frames >= 9600; })) << "the microphone delivered nothing";
        held.arm();
        if (holdReport) {
            // The microphone going away, which every server announces: under load PipeWire's pulse
            // server sometimes leaves a change of the default source unannounced.
            ASSERT_EQ(daemon.pactl("unload-module module-remap-source"), 0);
        }
        ASSERT_TRUE(held.waitUntilEntered()) << "no handler was called";
        capture.disconnect();
        held.disconnected();
    }
    queue.sync([] {});
    EXPECT_FALSE(held.ranPastDisconnect()) << "the handler still ran after disconnect returned";
}

INSTANTIATE_TEST_SUITE_P(Handlers, CaptureDisconnect,
                         ::testing::Values(HandlerCase{"Delivery", false}, HandlerCase{"Report", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Capture, GoesOnWithSilenceWhenTheSpeakersStall) {
    PrivatePulseDaemon daemon;
    TonePlayer microphone(daemon.server(), microphoneSink, 1000, 0.4);
    CaptureRun run(daemon.server());
    run.start();
    ASSERT_TRUE(eventually([&] { return run.frames() >= 9600; }));
    // A suspended sink's monitor delivers nothing.
    ASSERT_EQ(daemon.pactl("suspend-sink kestu_speakers 1"), 0);
    size_t before = run.frames();
    ASSERT_TRUE(eventually([&] { return run.frames() >= before + 48000 * 3; }));
    auto mic = run.microphone();
    auto sys = run.system();
    // The last two seconds, the first of them a second past the suspension: a loaded PipeWire
    // loses bursts of the microphone's quanta (eleven in half a second once), and a longer stretch
    // keeps most of its pieces whole through one.
    std::span<const float> micTail(mic.data() + mic.size() - 96000, 96000);
    std::span<const float> sysTail(sys.data() + sys.size() - 96000, 96000);
    EXPECT_NEAR(typicalToneAmplitude(micTail, 48000, 1000), 0.4, 0.04);
    EXPECT_EQ(peak(sysTail), 0.0);
}

// An output added mid-meeting is recorded as soon as something plays on it; outputs that come and
// go are no interruption.
TEST(Capture, FollowsOutputsThatComeAndGo) {
    PrivatePulseDaemon daemon;
    CaptureRun run(daemon.server());
    run.start();
    ASSERT_TRUE(eventually([&] { return run.frames() >= 48000; }));
    ASSERT_EQ(daemon.pactl("load-module module-null-sink sink_name=later format=float32le rate=48000 channels=2"), 0);
    size_t before = run.frames();
    {
        TonePlayer later(daemon.server(), "later", 600, 0.5);
        // A new sink's first stream may take a couple of seconds to deliver.
        ASSERT_TRUE(eventually(
            [&] {
                auto sys = run.system();
                return sys.size() >= before + 24000 &&
                       typicalToneAmplitude(std::span<const float>(sys).last(24000), 48000, 600) > 0.4;
            },
            30s));
    }
    ASSERT_EQ(runWithServer(daemon.server(),
                            "pactl unload-module \"$(pactl list short modules | awk '/sink_name=later/ {print $1}')\""),
              0);
    size_t after = run.frames();
    // The recording goes on.
    ASSERT_TRUE(eventually([&] { return run.frames() >= after + 48000; }));
    EXPECT_TRUE(run.events().empty());
}

TEST(Capture, ConnectingToAServerThatIsNotThereFails) {
    TemporaryDirectory dir;
    SerialQueue queue("test capture");
    Capture capture(queue, "Kestu tests", "unix:" + (dir / "no-socket").string());
    try {
        capture.connect();
        FAIL() << "connected to nothing";
    } catch (const PulseError& e) {
        EXPECT_NE(e.code(), 0);
        EXPECT_FALSE(e.isAccessDenied());
    }
    EXPECT_THROW(capture.serverInfo(), PulseError);
}
