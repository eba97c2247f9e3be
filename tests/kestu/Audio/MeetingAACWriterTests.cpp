/*
 * Checks the meeting mix and the AAC writer built on it. mixMeetingAudio treats the first
 * microphoneBuffers views as the microphone side and the rest as the system side. It averages each
 * side, halves it and limits the sum. meetingFrameCount gives the frame count every buffer with
 * channels can supply. MeetingAACWriter appends such buffer sets, counts the frames written and
 * returns the duration from finish; after a failed write, appends throw again and finish throws
 * that failure.
 */
#include "kestu/Audio/MeetingAACWriter.h"
#include "platform/media/AudioFileDecoder.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <vector>

using namespace kestu;
using kestu::testing::TemporaryDirectory;

namespace {

// One capture callback's worth of buffers, each holding one frame value per channel repeated.
struct Buffer {
    std::vector<float> samples;
    std::uint32_t channels;
    bool hasData = true;
};

// Each view's size is in bytes, four per float sample here, and a buffer marked without data gets
// a null pointer.
std::vector<AudioBufferView> views(const std::vector<Buffer>& buffers) {
    std::vector<AudioBufferView> out;
    for (const auto& b : buffers)
        out.push_back(AudioBufferView{b.channels, static_cast<std::uint32_t>(b.samples.size() * 4),
                                      b.hasData ? b.samples.data() : nullptr});
    return out;
}

float mixFirstFrame(const std::vector<Buffer>& buffers, int microphoneBuffers) {
    auto list = views(buffers);
    // 99 lies outside the mix's range, so an unwritten frame would show.
    float out = 99;
    // Mixes frame 0 only, into a one-sample span.
    mixMeetingAudio(list, microphoneBuffers, 0, std::span(&out, 1));
    return out;
}

const float notANumber = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(MeetingMix, AveragesEachSideHalvesItAndLimitsTheSum) {
    struct Case {
        const char* name;
        std::vector<Buffer> buffers;
        int microphoneBuffers;
        float expected;
    };
    // In "two channels each", the microphone side averages 0.2 and 0.4 to 0.3 and the system side
    // is 0.6; halved they give 0.15 + 0.3 = 0.45. A buffer without samples is left out of its
    // side's average: 0.2 alone gives 0.1, plus 0.4, so 0.5. A non-finite sample counts as zero
    // within its buffer: (0 + 0.4) / 2 halved is 0.1.
    const std::vector<Case> cases = {
        {"two channels each", {{{0.2f, 0.4f}, 2}, {{0.6f, 0.6f}, 2}}, 1, 0.45f},
        {"one channel each", {{{0.8f}, 1}, {{0.9f}, 1}}, 1, 0.85f},
        {"limited above", {{{1.8f}, 1}, {{1.6f}, 1}}, 1, 1.0f},
        {"limited below", {{{-1.8f}, 1}, {{-1.6f}, 1}}, 1, -1.0f},
        {"microphone only", {{{0.8f}, 1}, {{0.4f}, 1}}, 2, 0.3f},
        {"count beyond the buffers", {{{0.8f}, 1}}, 5, 0.4f},
        {"system only", {{{0.6f}, 1}}, 0, 0.3f},
        {"a buffer without channels takes no part", {{{0.8f}, 1}, {{0.9f}, 0}, {{0.2f}, 1}}, 1, 0.5f},
        {"a buffer without samples adds nothing", {{{0.8f}, 1}, {{0.9f}, 1, false}, {{0.2f}, 1}}, 1, 0.5f},
        {"a missing sample is silence, not a click", {{{notANumber}, 1}, {{0.4f}, 1}}, 1, 0.2f},
        {"an infinite sample is silence", {{{inf, 0.4f}, 2}, {{-inf}, 1}}, 1, 0.1f},
        {"no buffers", {}, 1, 0.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(mixFirstFrame(c.buffers, c.microphoneBuffers), c.expected, 1e-6f) << c.name;
}

TEST(MeetingMix, FramesAreTheFewestOfAnyBufferWithChannels) {
    // 512 mono samples make 512 frames and 960 stereo samples make 480. The channel-less buffer is
    // skipped, so the fewest is 480.
    std::vector<Buffer> buffers = {{std::vector<float>(512), 1}, {std::vector<float>(960), 2}, {{}, 0}};
    EXPECT_EQ(meetingFrameCount(views(buffers)), 480u);
    EXPECT_EQ(meetingFrameCount(views({{{}, 0}})), 0u);
    EXPECT_EQ(meetingFrameCount({}), 0u);
}

TEST(MeetingAACWriter, WritesEveryFrameOfALongCallbackAndReportsTheDuration) {
    TemporaryDirectory dir;
    MeetingAACWriter writer(dir / "recording.m4a", 48000);
    auto microphone = kestu::testing::makeTone(1000, 0.8, 48000, 2.0);
    auto system = kestu::testing::makeTone(440, 0.6, 48000, 2.0);
    // Callbacks of 10000 frames: more than the mix holds at once.
    for (size_t at = 0; at < microphone.size(); at += 10000) {
        auto n = std::min<size_t>(10000, microphone.size() - at);
        AudioBufferView buffers[] = {{1, static_cast<std::uint32_t>(n * 4), microphone.data() + at},
                                     {1, static_cast<std::uint32_t>(n * 4), system.data() + at}};
        writer.append(buffers, 1);
    }
    // Two seconds at 48000 Hz is 96000 frames, and finish reports 96000 / 48000 = 2.0. A second
    // finish returns 0.
    EXPECT_EQ(writer.writtenFrameCount(), 96000);
    EXPECT_DOUBLE_EQ(writer.finish(), 2.0);
    EXPECT_DOUBLE_EQ(writer.finish(), 0.0);

    auto decoded = platform::media::decodeAudioFile(dir / "recording.m4a");
    EXPECT_NEAR(decoded.durationSeconds, 2.0, 0.002);
    // Measures the middle second, from 0.5 s to 1.5 s, away from the file's edges.
    std::span<const float> middle(decoded.samples.data() + 24000, 48000);
    // The mix halves each tone: 0.8 becomes 0.4 and 0.6 becomes 0.3.
    EXPECT_NEAR(kestu::testing::toneAmplitude(middle, 48000, 1000), 0.4, 0.02);
    EXPECT_NEAR(kestu::testing::toneAmplitude(middle, 48000, 440), 0.3, 0.02);
}

TEST(MeetingAACWriter, NothingWrittenGivesNoDuration) {
    TemporaryDirectory dir;
    MeetingAACWriter writer(dir / "recording.m4a", 44100);
    // An empty buffer list writes no frames.
    writer.append({}, 1);
    EXPECT_EQ(writer.writtenFrameCount(), 0);
    EXPECT_DOUBLE_EQ(writer.finish(), 0.0);
}

TEST(MeetingAACWriter, CreationFailureNamesTheStep) {
    TemporaryDirectory dir;
    try {
        MeetingAACWriter writer(dir / "missing" / "recording.m4a", 48000);
        FAIL() << "created a file in a missing folder";
    } catch (const FFmpegFailure& failure) {
        EXPECT_EQ(failure.operation(), "create the meeting audio file");
        // The failure keeps the negated errno for the missing folder as its status.
        EXPECT_EQ(failure.status(), -ENOENT);
    }
}

TEST(MeetingAACWriter, AFailedWriteStopsTheRecordingAndKeepsWhatWasWritten) {
    TemporaryDirectory dir;
    kestu::testing::FileSizeLimit full(30000);  // the disk is full after a couple of seconds
    MeetingAACWriter writer(dir / "recording.m4a", 48000);
    // Each append is a quarter second, 12000 frames. Up to 200 appends give the size limit time to
    // be reached.
    auto tone = kestu::testing::makeTone(440, 0.8, 48000, 0.25);
    AudioBufferView buffers[] = {{1, static_cast<std::uint32_t>(tone.size() * 4), tone.data()}};
    std::optional<FFmpegFailure> failure;
    for (int i = 0; i < 200 && !failure; ++i) {
        try {
            writer.append(buffers, 1);
        } catch (const FFmpegFailure& f) {
            failure = f;
        }
    }
    ASSERT_TRUE(failure);
    // The size limit surfaces as the negated EFBIG in the failure text.
    EXPECT_STREQ(failure->what(), ("Could not write meeting audio (FFmpeg " + std::to_string(-EFBIG) + ")").c_str());
    auto written = writer.writtenFrameCount();
    // After the failure, further appends throw again and add no frames.
    EXPECT_THROW(writer.append(buffers, 1), FFmpegFailure);
    EXPECT_EQ(writer.writtenFrameCount(), written);
    try {
        writer.finish();
        FAIL() << "finished after a failed write";
    } catch (const FFmpegFailure& f) {
        // finish throws the same failure again instead of closing normally.
        EXPECT_EQ(f, *failure);
    }
    auto decoded = platform::media::decodeAudioFile(dir / "recording.m4a");
    // At least one second, 48000 samples, of what was written before the failure can still be
    // decoded.
    EXPECT_GE(decoded.samples.size(), 48000u);
}
