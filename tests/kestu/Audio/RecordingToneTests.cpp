#include "kestu/Audio/MeetingAudioPlaying.h"
#include "kestu/Audio/PulseAudioCaptureSession.h"
#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "platform/media/AacFileWriter.h"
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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

using namespace kestu;
using namespace kestu::testing;
using namespace std::chrono_literals;

namespace {

constexpr double speakersAmplitude = 0.5;
constexpr double microphoneAmplitude = 0.4;

// A tone's amplitude over each 20 ms of the samples, in hundredths.
std::string levelsOverTime(std::span<const float> samples, double frequency) {
    constexpr std::size_t piece = 960;
    std::string text = "levels of " + std::to_string(int(frequency)) + " Hz per 20 ms:";
    for (std::size_t at = 0; at + piece <= samples.size(); at += piece)
        text += " " + std::to_string(std::lround(100 * toneAmplitude(samples.subspan(at, piece), 48000, frequency)));
    return text;
}

class RecordingTones : public ::testing::Test {
protected:
    void SetUp() override {
        server = sharedPulseServer();
        if (server.empty()) GTEST_SKIP() << "no test sound server: run through scripts/run-tests.sh";
        speakers = std::make_unique<TonePlayer>(server, speakersSink, 440, speakersAmplitude);
        microphone = std::make_unique<TonePlayer>(server, microphoneSink, 1000, microphoneAmplitude);
    }

    // Both tones are in the mix, each side at half its level. A failure shows each tone's level
    // over every 20 ms of the stretch: a dropout stands out from a level that is wrong throughout.
    static void expectBothTones(std::span<const float> samples) {
        EXPECT_NEAR(typicalToneAmplitude(samples, 48000, 440), speakersAmplitude * 0.5, 0.03)
            << levelsOverTime(samples, 440);
        EXPECT_NEAR(typicalToneAmplitude(samples, 48000, 1000), microphoneAmplitude * 0.5, 0.03)
            << levelsOverTime(samples, 1000);
        // Nearly every sample within the sum of the halves. Not the single peak: a tone player
        // starved on a loaded machine hands the server a click, which AAC's decoded overshoot makes
        // larger than anything the mix itself holds.
        EXPECT_LT(magnitudeWithin(samples, 0.99), (speakersAmplitude + microphoneAmplitude) * 0.5 + 0.05);
    }

    std::string server;
    std::unique_ptr<TonePlayer> speakers, microphone;
    TemporaryDirectory root;
    MeetingAssetStore store{root.path()};
};

// The amplitude of a tone over a stretch of the recording, in seconds.
double level(const std::vector<float>& samples, double from, double to, double frequency) {
    auto first = static_cast<size_t>(std::max(0.0, from) * 48000);
    auto last = std::min(samples.size(), static_cast<size_t>(to * 48000));
    if (first >= last) return 0;
    return typicalToneAmplitude(std::span<const float>(samples).subspan(first, last - first), 48000, frequency);
}

class RecordingOtherApplications : public ::testing::Test {
protected:
    void SetUp() override {
        server = sharedPulseServer();
        if (server.empty()) GTEST_SKIP() << "no test sound server: run through scripts/run-tests.sh";
    }

    std::string server;
    TemporaryDirectory root;
    MeetingAssetStore store{root.path()};
};

// A short burst of a tone at each of the moments, in `seconds` of silence.
std::vector<float> bursts(double frequency, const std::vector<double>& at, double seconds) {
    std::vector<float> samples(static_cast<size_t>(seconds * 48000), 0.0f);
    for (double t : at) {
        auto burst = makeTone(frequency, 0.5, 48000, 0.02);
        std::copy(burst.begin(), burst.end(), samples.begin() + static_cast<std::ptrdiff_t>(t * 48000));
    }
    return samples;
}

}  // namespace

// Other applications on two outputs are recorded at their levels; what Kestu's own player plays
// meanwhile is not.
TEST_F(RecordingOtherApplications, RecordsEveryOtherApplicationButNotItsOwnPlayer) {
    writeToneFile(root / "music.wav", 440, 0.4, 60);
    writeToneFile(root / "call.wav", 660, 0.3, 60);
    OtherApplication music(server, speakersSink, root / "music.wav");
    OtherApplication call(server, headsetSink, root / "call.wav");
    TonePlayer voice(server, microphoneSink, 1000, 0.4);

    // A meeting recorded earlier, played back by Kestu's player on the desktop's output.
    auto earlier = MeetingID::random();
    store.prepareMeetingFolder(earlier);
    {
        platform::media::AacFileWriter writer(store.meetingFolder(earlier) / "recording.m4a", 48000);
        writer.write(makeTone(880, 0.5, 48000, 30));
        writer.finish();
    }
    GStreamerMeetingAudioPlayer player(store, "pulsesink");
    player.load(earlier);
    player.play();
    ASSERT_TRUE(eventually([&] { return player.playbackSnapshot().currentTime > 0.5; }));

    PulseAudioMeetingRecorder recorder(store, authorized(), server);
    auto id = MeetingID::random();
    recorder.start(id, {});
    // The player's stream carries the mark that leaves it out.
    EXPECT_EQ(runWithServer(server, std::string("pactl list sink-inputs | grep -q ") +
                                        PulseAudioCaptureSession::ownPlaybackProperty),
              0);
    // paplay buffers two seconds before it plays on PipeWire: the last three of six seconds hold
    // all of them, time enough that the breaks a loaded machine puts into the streams leave most
    // pieces of the stretch whole.
    std::this_thread::sleep_for(6s);
    auto result = recorder.stop(id);
    EXPECT_TRUE(player.playbackSnapshot().isPlaying);
    player.clear();

    auto decoded = platform::media::decodeAudioFile(store.recordingURL(id));
    double end = double(decoded.samples.size()) / 48000;
    ASSERT_GT(end, 5.0);
    EXPECT_NEAR(end, result.duration, 0.01);
    // Each side is half of the mix. A wrong level shows the tone over every 20 ms of the stretch.
    const auto stretch = std::span<const float>(decoded.samples).subspan(static_cast<size_t>((end - 3.5) * 48000),
                                                                        3 * 48000);
    for (auto [frequency, expected] : {std::pair{440.0, 0.2}, {660.0, 0.15}, {1000.0, 0.2}})
        EXPECT_NEAR(typicalToneAmplitude(stretch, 48000, frequency), expected, 0.03) << levelsOverTime(stretch, frequency);
    EXPECT_LT(level(decoded.samples, 0.5, end - 0.5, 880), 0.01);
}

namespace {

// Where a stream that starts two seconds into a meeting lands in its recording: its sound starts
// and ends with a click on the microphone. (On PipeWire the first few hundredths of a second of a
// new stream are over before its recording is linked to it: the sound starts a quarter of a second
// into the stream.)
struct Landing {
    double first = 0;           // where the sound starts, seconds into the recording
    double startOffset = 0;     // its start and end against the clicks
    double endOffset = 0;
    double levelBefore = 0;     // the tone's level just before and just after it
    double levelAfter = 0;
};

std::optional<Landing> recordStreamStartingMidMeeting(MeetingAssetStore& store, const std::string& server) {
    PulseAudioMeetingRecorder recorder(store, authorized(), server);
    auto id = MeetingID::random();
    recorder.start(id, {});
    std::this_thread::sleep_for(2s);
    auto tone = makeTone(440, 0.5, 48000, 2.0);
    tone.insert(tone.begin(), 12000, 0.0f);
    playTogether(server, {{microphoneSink, bursts(3000, {0.25, 2.25}, 2.35)}, {speakersSink, tone}});
    std::this_thread::sleep_for(1s);
    recorder.stop(id);

    auto samples = platform::media::decodeAudioFile(store.recordingURL(id)).samples;
    auto stream = toneStretch(samples, 48000, 440, 0.25);
    auto firstClick = toneStretch(samples, 48000, 3000, 0.25);
    if (!stream || !firstClick) return std::nullopt;
    auto afterFirst = static_cast<size_t>((firstClick->first + 1.0) * 48000);
    auto secondClick = toneStretch(std::span<const float>(samples).subspan(afterFirst), 48000, 3000, 0.25);
    if (!secondClick) return std::nullopt;
    double secondClickAt = secondClick->first + double(afterFirst) / 48000;
    Landing landing{stream->first, stream->first - firstClick->first, stream->second - secondClickAt,
                    level(samples, stream->first - 1.5, stream->first - 0.03, 440),
                    level(samples, stream->second + 0.03, stream->second + 0.8, 440)};
    std::printf("sound from %.3f s to %.3f s (%+.1f ms, %+.1f ms from the clicks)\n", stream->first, stream->second,
                landing.startOffset * 1000, landing.endOffset * 1000);
    return landing;
}

}  // namespace

// A stream that starts mid-meeting lands where it started and ends where it ended, with silence
// around it.
//
// The clicks are only as true as the server makes them: on a loaded PipeWire the two test players
// do not always start on the same graph cycle, and the server now and then drops a few
// milliseconds on one of its paths and not on the other. What the server delivers then holds the
// same skew (up to 60 ms at a load of 29 on 8 cores: the best placement its data allows, worked
// out afterwards from every delivery, is off by as much), so a try off by more than 20 ms is made
// again, up to three times. A misplacement shows in every try; one of 0.1 s or more in any.
TEST_F(RecordingOtherApplications, AStreamThatStartsMidMeetingLandsWhenItStarted) {
    constexpr double exact = 0.020, serverSkew = 0.100;
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        auto landing = recordStreamStartingMidMeeting(store, server);
        ASSERT_TRUE(landing);
        EXPECT_NEAR(landing->startOffset, 0, serverSkew);
        EXPECT_NEAR(landing->endOffset, 0, serverSkew);
        // About two seconds into the meeting, with silence before and after.
        EXPECT_GT(landing->first, 1.0);
        EXPECT_LT(landing->first, 4.0);
        EXPECT_LT(landing->levelBefore, 0.005);
        EXPECT_LT(landing->levelAfter, 0.005);
        // Each try's offsets, in the XML report (--gtest_output=xml), so that a drift
        // over time shows.
        const std::string tryName = "try" + std::to_string(attempt);
        RecordProperty(tryName + "StartOffsetMilliseconds", std::to_string(landing->startOffset * 1000));
        RecordProperty(tryName + "EndOffsetMilliseconds", std::to_string(landing->endOffset * 1000));
        if (std::fabs(landing->startOffset) <= exact && std::fabs(landing->endOffset) <= exact) break;
        if (attempt == 3) {
            ADD_FAILURE() << "no try landed within 20 ms of the clicks";
            break;
        }
    }
}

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
