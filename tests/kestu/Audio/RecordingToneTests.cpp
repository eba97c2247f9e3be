#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "platform/media/AudioFileDecoder.h"
#include "support/PulseTestSupport.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"
#include "RecorderTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

using namespace kestu;
using namespace kestu::testing;
using namespace std::chrono_literals;

namespace {

constexpr double speakersAmplitude = 0.5;
constexpr double microphoneAmplitude = 0.4;

class RecordingTones : public ::testing::Test {
protected:
    void SetUp() override {
        server = sharedPulseServer();
        if (server.empty()) GTEST_SKIP() << "no test PulseAudio daemon: run through scripts/run-tests.sh";
        speakers = std::make_unique<TonePlayer>(server, speakersSink, 440, speakersAmplitude);
        microphone = std::make_unique<TonePlayer>(server, microphoneSink, 1000, microphoneAmplitude);
    }

    // Both tones are in the mix, each side at half its level.
    static void expectBothTones(std::span<const float> samples) {
        EXPECT_NEAR(typicalToneAmplitude(samples, 48000, 440), speakersAmplitude * 0.5, 0.03);
        EXPECT_NEAR(typicalToneAmplitude(samples, 48000, 1000), microphoneAmplitude * 0.5, 0.03);
        EXPECT_LT(peak(samples), (speakersAmplitude + microphoneAmplitude) * 0.5 + 0.05);
    }

    std::string server;
    std::unique_ptr<TonePlayer> speakers, microphone;
    TemporaryDirectory root;
    MeetingAssetStore store{root.path()};
};

}  // namespace

TEST_F(RecordingTones, BothInputsAreMixedIntoAnAacLcMono48kRecording) {
    PulseAudioMeetingRecorder recorder(store, authorized(), server);
    InterruptionLog interruptions;
    auto id = MeetingID::random();
    recorder.start(id, interruptions.handler());
    std::this_thread::sleep_for(3s);
    auto result = recorder.stop(id);
    EXPECT_TRUE(interruptions.texts().empty());
    EXPECT_NEAR(result.duration, 3.0, 0.5);

    auto decoded = platform::media::decodeAudioFile(store.recordingURL(id));
    EXPECT_EQ(store.recordingURL(id).filename(), "recording.m4a");
    EXPECT_EQ(decoded.codecName, "aac");
    EXPECT_EQ(decoded.profileName, "LC");
    EXPECT_EQ(decoded.sampleRate, 48000);
    EXPECT_EQ(decoded.channels, 1);
    EXPECT_NE(decoded.containerName.find("mp4"), std::string::npos);
    EXPECT_NEAR(decoded.durationSeconds, result.duration, 0.005);
    EXPECT_NEAR(double(decoded.samples.size()) / 48000, result.duration, 0.005);
    ASSERT_GT(decoded.samples.size(), 48000u * 2);
    expectBothTones(std::span<const float>(decoded.samples).subspan(decoded.samples.size() - 72000, 48000));
}

TEST_F(RecordingTones, ARecordingWhoseProcessDiesIsReadableUpToItsLastFragment) {
    auto id = MeetingID::random();
    std::string rootArgument = root.path().string();
    std::string idArgument = id.rawValue.uuidString();
    char* argv[] = {const_cast<char*>(KESTU_RECORDING_PROBE), rootArgument.data(), idArgument.data(), nullptr};
    setenv("PULSE_SERVER", server.c_str(), 1);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, KESTU_RECORDING_PROBE, nullptr, nullptr, argv, environ), 0);
    auto file = store.meetingFolder(id) / "recording.m4a";
    // Wait until a few fragments are on disk.
    bool recorded = eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(file, ec) > 40000 && !ec;
    });
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(recorded);

    auto decoded = platform::media::decodeAudioFile(file);
    EXPECT_EQ(decoded.codecName, "aac");
    ASSERT_GE(decoded.samples.size(), 48000u * 2);
    expectBothTones(std::span<const float>(decoded.samples).subspan(decoded.samples.size() - 60000, 48000));

    // What recovery gives the meeting: the file's name and how long it plays, to within a frame
    // (the kill may cut one short, which then does not decode).
    const auto recording = store.readableRecording(id);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->assetName, "recording.m4a");
    EXPECT_NEAR(recording->duration, double(decoded.samples.size()) / 48000, 1100.0 / 48000);
}
