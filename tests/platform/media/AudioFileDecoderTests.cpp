#include "platform/media/AudioFileDecoder.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

using namespace platform::media;
using kestu::testing::TemporaryDirectory;
using kestu::testing::toneAmplitude;

namespace {

// Runs a fixture-making command with OUT standing for `file`.
void make(const std::filesystem::path& file, std::string command) {
    for (std::size_t at; (at = command.find("OUT")) != std::string::npos;)
        command.replace(at, 3, "'" + file.string() + "'");
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

}  // namespace

TEST(AudioFileDecoder, KeepsOrChangesTheRateAndMixesTheChannelsToTheirMean) {
    TemporaryDirectory dir;
    // One second of a 0.5 tone on both channels of a 44.1 kHz file: the mean keeps 0.5, where
    // FFmpeg's default down-mix would give about 0.71.
    auto file = dir / "stereo.wav";
    make(file, "sox -n -r 44100 -c 2 -b 16 OUT synth 1 sine 440 vol 0.5");
    struct Case {
        int askedRate;
        int expectedRate;
    } cases[] = {{0, 44100}, {16000, 16000}, {48000, 48000}};
    for (const Case& c : cases) {
        DecodedAudio decoded = decodeAudioFile(file, c.askedRate);
        EXPECT_EQ(decoded.sampleRate, c.expectedRate) << c.askedRate;
        EXPECT_EQ(decoded.channels, 2) << c.askedRate;
        EXPECT_NEAR(decoded.durationSeconds, 1.0, 0.001) << c.askedRate;
        EXPECT_NEAR(double(decoded.samples.size()), double(c.expectedRate), 16) << c.askedRate;
        auto middle = std::span<const float>(decoded.samples).subspan(decoded.samples.size() / 4,
                                                                      decoded.samples.size() / 2);
        EXPECT_NEAR(toneAmplitude(middle, c.expectedRate, 440), 0.5, 0.01) << c.askedRate;
    }
}

TEST(AudioFileDecoder, NamesTheFileAndTheReasonItCannotBeRead) {
    TemporaryDirectory dir;
    try {
        decodeAudioFile(dir / "none.m4a");
        ADD_FAILURE() << "a missing file decoded";
    } catch (const MediaError& e) {
        EXPECT_STREQ(e.what(), "The file “none.m4a” could not be read: No such file or directory");
    }
    std::ofstream(dir / "text.m4a") << "this is not audio at all";
    EXPECT_THROW(decodeAudioFile(dir / "text.m4a"), MediaError);

    // Found by fuzzing: a damaged fragment whose table claims millions of entries made FFmpeg
    // allocate 430 MB for a 3 KB file; it is refused as out of memory instead.
    const auto damaged = std::filesystem::path(KESTU_SOURCE_DIR) / "tests/platform/media/fixtures/fuzz-huge-fragment-table.m4a";
    try {
        decodeAudioFile(damaged);
        ADD_FAILURE() << "the damaged fragment decoded";
    } catch (const MediaError& e) {
        EXPECT_STREQ(e.what(), "The file “fuzz-huge-fragment-table.m4a” could not be read: Cannot allocate memory");
    }
    EXPECT_THROW(probeAudioDuration(damaged), MediaError);

    // A container with video only opens, but holds no audio: callers tell that from a read error.
    auto video = dir / "video.mp4";
    make(video, "ffmpeg -v error -f lavfi -i color=c=black:s=64x64:d=1 -c:v mpeg4 OUT");
    EXPECT_THROW(decodeAudioFile(video), NoAudioStreamError);
    EXPECT_THROW(probeAudioDuration(video), NoAudioStreamError);
}

// Found by fuzzing: a 2 KB file that declares 2 h 20 min of audio had 512 MB reserved for its
// samples before a single packet was read.
TEST(AudioFileDecoder, ReservesNoMoreThanTheFileCanHold) {
    const auto damaged = std::filesystem::path(KESTU_SOURCE_DIR) / "tests/platform/media/fixtures/fuzz-huge-declared-duration.m4a";
    const DecodedAudio decoded = decodeAudioFile(damaged, 16000);
    EXPECT_NEAR(decoded.durationSeconds, 8388.736, 0.001);
    EXPECT_LT(decoded.samples.capacity(), std::size_t(1) << 20);
}

