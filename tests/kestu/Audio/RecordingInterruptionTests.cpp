#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "kestu/Model/MeetingFailure.h"
#include "platform/media/AudioFileDecoder.h"
#include "support/PulseTestSupport.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"
#include "RecorderTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

using namespace kestu;
using namespace kestu::testing;
using namespace std::chrono_literals;

namespace {

struct InterruptionCase {
    const char* name;
    std::function<void(PrivatePulseDaemon&)> act;
    const char* text;
};

void PrintTo(const InterruptionCase& c, std::ostream* out) { *out << c.name; }

class RecordingOnAPrivateDaemon : public ::testing::Test {
protected:
    PrivatePulseDaemon daemon;
    TemporaryDirectory root;
    MeetingAssetStore store{root.path()};
    PulseAudioMeetingRecorder recorder{store, authorized(), daemon.server()};
    MeetingID id = MeetingID::random();

    // Whether the recording has written its first fragment (a second of audio) before a generous
    // deadline: on a busy machine the first audio can take far longer than usual to arrive.
    bool recordedASecond() {
        return eventually([&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(store.recordingURL(id), ec);
            return !ec && size > 4000;
        });
    }
};

class RecordingInterruptions : public RecordingOnAPrivateDaemon,
                               public ::testing::WithParamInterface<InterruptionCase> {};

std::string recordingFailureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const MeetingFailure& failure) {
        EXPECT_EQ(failure.kind(), MeetingFailure::Kind::recording) << failure.description();
        return failure.text();
    }
    ADD_FAILURE() << "no MeetingFailure";
    return {};
}

}  // namespace

TEST_P(RecordingInterruptions, ReportsTheFirstInterruptionOnce) {
    InterruptionLog log;
    recorder.start(id, log.handler());
    ASSERT_TRUE(recordedASecond()) << "no audio was recorded";
    GetParam().act(daemon);
    ASSERT_TRUE(eventually([&] { return !log.texts().empty(); }));
    // Whatever happens next is not reported again.
    daemon.pactl("set-default-source kestu_speakers.monitor");
    daemon.kill();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.texts(), std::vector<std::string>{GetParam().text});

    // The audio recorded before the interruption is kept.
    auto result = recorder.stop(id);
    EXPECT_GT(result.duration, 0.3);
    EXPECT_NEAR(platform::media::decodeAudioFile(store.recordingURL(id)).durationSeconds, result.duration, 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RecordingInterruptions,
    ::testing::Values(
        InterruptionCase{"DefaultMicrophoneChanged",
                         [](PrivatePulseDaemon& d) { ASSERT_EQ(d.pactl("set-default-source kestu_mic_sink.monitor"), 0); },
                         "The default microphone changed"},
        InterruptionCase{"MicrophoneUnloaded",
                         [](PrivatePulseDaemon& d) { ASSERT_EQ(d.pactl("unload-module module-remap-source"), 0); },
                         "The selected microphone became unavailable"},
        InterruptionCase{"DaemonKilled", [](PrivatePulseDaemon& d) { d.kill(); }, "The system audio service restarted"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingOnAPrivateDaemon, WithoutAMicrophoneNothingStarts) {
    // The server then offers a sink's monitor as its default source.
    ASSERT_EQ(daemon.pactl("unload-module module-remap-source"), 0);
    EXPECT_EQ(recordingFailureText([&] { recorder.start(id, {}); }), "No microphone is available");
    EXPECT_FALSE(store.recordingExists(id));
    EXPECT_FALSE(std::filesystem::exists(store.meetingFolder(id)));
    // A folder that was there before (a meeting recorded again) is not the start's to remove.
    store.prepareMeetingFolder(id);
    EXPECT_EQ(recordingFailureText([&] { recorder.start(id, {}); }), "No microphone is available");
    EXPECT_TRUE(std::filesystem::is_directory(store.meetingFolder(id)));
}

TEST_F(RecordingOnAPrivateDaemon, NothingCapturedLeavesNoFile) {
    // PipeWire wakes a suspended source when a stream connects to it: its recordings are never
    // empty this way.
    if (testingPipeWire()) GTEST_SKIP() << "PipeWire resumes a suspended microphone for a new recording";
    // Suspended devices deliver nothing.
    ASSERT_EQ(daemon.pactl("suspend-source kestu_microphone 1"), 0);
    ASSERT_EQ(daemon.pactl("suspend-sink kestu_speakers 1"), 0);
    recorder.start(id, {});
    std::this_thread::sleep_for(300ms);
    try {
        recorder.stop(id);
        FAIL() << "stopped a recording that captured nothing";
    } catch (const MeetingFailure& failure) {
        EXPECT_EQ(failure, MeetingFailure::recording("No audio was captured"));
        EXPECT_EQ(failure.description(), "The meeting could not be recorded. No audio was captured");
    }
    EXPECT_FALSE(store.recordingExists(id));
    EXPECT_TRUE(std::filesystem::is_directory(store.meetingFolder(id)));
    // A second stop fails as the first did, and nothing was kept.
    EXPECT_EQ(recordingFailureText([&] { recorder.stop(id); }), "No audio was captured");
    EXPECT_EQ(recorder.keptRecording(id), std::nullopt);
}

TEST_F(RecordingOnAPrivateDaemon, NothingIsReportedAfterTheRecordingStopped) {
    InterruptionLog log;
    recorder.start(id, log.handler());
    ASSERT_TRUE(recordedASecond()) << "no audio was recorded";
    EXPECT_GT(recorder.stop(id).duration, 0.0);
    ASSERT_EQ(daemon.pactl("set-default-source kestu_mic_sink.monitor"), 0);
    daemon.kill();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(RecordingOnAPrivateDaemon, AnEncodingFailureIsReportedOnceAndKeepsTheAudio) {
    InterruptionLog log;
    recorder.start(id, log.handler());
    auto file = store.meetingFolder(id) / "recording.m4a";
    // After a couple of fragments the disk is "full".
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(file, ec) > 1500 && !ec;
    }));
    std::this_thread::sleep_for(1500ms);
    FileSizeLimit full(std::filesystem::file_size(file) + 1);
    ASSERT_TRUE(eventually([&] { return !log.texts().empty(); }));
    std::this_thread::sleep_for(1500ms);
    std::string writeFailure = "Could not write meeting audio (FFmpeg " + std::to_string(-EFBIG) + ")";
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Audio encoding stopped: " + writeFailure});
    EXPECT_EQ(recordingFailureText([&] { recorder.stop(id); }), writeFailure);
    // What was written before the failure still plays.
    auto decoded = platform::media::decodeAudioFile(file);
    EXPECT_GE(decoded.samples.size(), 48000u);

    // The recorder keeps that audio for the meeting, also for a stop repeated because the meeting
    // could not be saved the first time.
    EXPECT_EQ(recordingFailureText([&] { recorder.stop(id); }), writeFailure);
    const auto kept = recorder.keptRecording(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->assetName, "recording.m4a");
    EXPECT_NEAR(kept->duration, double(decoded.samples.size()) / decoded.sampleRate, 0.1);
    EXPECT_EQ(recorder.keptRecording(MeetingID::random()), std::nullopt);
}
