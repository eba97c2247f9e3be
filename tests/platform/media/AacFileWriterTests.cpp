/*
 * Checks that the AAC writer turns float samples at any whole-number input rate into AAC-LC mono
 * at 48 kHz in an MPEG-4 file, by decoding the result and measuring the tone in it. While the
 * writer is open, the file on disk is fragmented (it contains `moof` boxes), so a copy taken
 * mid-recording still decodes. After `finish()` the file is an ordinary MPEG-4 file with nothing
 * left beside it. Failures report the step that failed and a negative errno.
 */
#include "platform/media/AacFileWriter.h"
#include "platform/media/AudioFileDecoder.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

using namespace platform::media;
using kestu::testing::makeTone;
using kestu::testing::TemporaryDirectory;
using kestu::testing::toneAmplitude;

namespace {

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Searches the raw bytes for the four-character box type anywhere, rather than walking the box
// tree.
bool containsBox(const std::filesystem::path& path, const char* type) {
    return fileBytes(path).find(type) != std::string::npos;
}

struct RateCase {
    double inputRate;
};

// Lets gtest print a parameter as "44100 Hz" in failure messages.
void PrintTo(const RateCase& c, std::ostream* out) { *out << c.inputRate << " Hz"; }

class AacFileWriterRates : public ::testing::TestWithParam<RateCase> {};

}  // namespace

TEST_P(AacFileWriterRates, WritesAacLcMono48kWithTheToneAndDuration) {
    TemporaryDirectory dir;
    const double rate = GetParam().inputRate;
    auto tone = makeTone(440, 0.5, rate, 3.0);
    {
        AacFileWriter writer(dir / "recording.m4a", rate);
        // Uneven pieces, as a capture callback hands them over.
        for (size_t at = 0; at < tone.size(); at += 479)
            writer.write(std::span(tone).subspan(at, std::min<size_t>(479, tone.size() - at)));
        writer.finish();
        // `finish()` leaves the writer closed, so destroying it at the end of the block writes
        // nothing more.
        EXPECT_FALSE(writer.isOpen());
    }
    auto decoded = decodeAudioFile(dir / "recording.m4a");
    EXPECT_EQ(decoded.codecName, "aac");
    EXPECT_EQ(decoded.profileName, "LC");
    EXPECT_EQ(decoded.sampleRate, 48000);
    EXPECT_EQ(decoded.channels, 1);
    // 0.002 s is 96 samples at 48 kHz.
    EXPECT_NEAR(decoded.durationSeconds, 3.0, 0.002);
    EXPECT_NEAR(double(decoded.samples.size()) / 48000, 3.0, 0.002);
    // From 0.5 s to 2.5 s, leaving out the first and last half second of the recording.
    std::span<const float> middle(decoded.samples.data() + 24000, 96000);
    EXPECT_NEAR(toneAmplitude(middle, 48000, 440), 0.5, 0.03);
    // Almost nothing at 1000 Hz shows the decoded signal is the 440 Hz tone alone.
    EXPECT_LT(toneAmplitude(middle, 48000, 1000), 0.01);
    // Finished, the file is an ordinary MPEG-4 file, not a fragmented one.
    EXPECT_FALSE(containsBox(dir / "recording.m4a", "moof"));
    // Nothing of the rewrite is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Names each instance after its rate as a whole number, e.g. "44100Hz".
INSTANTIATE_TEST_SUITE_P(InputRates, AacFileWriterRates,
                         ::testing::Values(RateCase{48000}, RateCase{44100}, RateCase{16000}),
                         [](const auto& info) { return std::to_string(int(info.param.inputRate)) + "Hz"; });

TEST(AacFileWriter, AnOpenRecordingIsReadableUpToItsLastFragment) {
    TemporaryDirectory dir;
    auto tone = makeTone(1000, 0.4, 48000, 3.5);
    AacFileWriter writer(dir / "recording.m4a", 48000);
    // The writer is left open, so the copy sees only what has already been written to disk.
    writer.write(tone);
    // As if the process died now: a copy of what is on disk.
    std::filesystem::copy_file(dir / "recording.m4a", dir / "copy.m4a");
    EXPECT_TRUE(containsBox(dir / "copy.m4a", "moof"));
    auto decoded = decodeAudioFile(dir / "copy.m4a");
    EXPECT_EQ(decoded.codecName, "aac");
    // The copy may lack the fragment still being built, so it can hold anything from 2 s up to the
    // full 3.5 s.
    EXPECT_GE(double(decoded.samples.size()) / 48000, 2.0);
    EXPECT_LE(double(decoded.samples.size()) / 48000, 3.5);
    // One second starting 0.1 s in.
    EXPECT_NEAR(toneAmplitude(std::span(decoded.samples).subspan(4800, 48000), 48000, 1000), 0.4, 0.03);
    writer.finish();
}

TEST(AacFileWriter, ReplacesAnExistingFile) {
    TemporaryDirectory dir;
    // Not audio, so decoding 0.5 s afterwards proves the writer replaced the file instead of
    // appending to it.
    std::ofstream(dir / "recording.m4a") << "old contents that are not audio";
    AacFileWriter writer(dir / "recording.m4a", 48000);
    writer.write(makeTone(440, 0.3, 48000, 0.5));
    writer.finish();
    EXPECT_NEAR(decodeAudioFile(dir / "recording.m4a").durationSeconds, 0.5, 0.002);
}

TEST(AacFileWriter, CreationFailsInAMissingFolder) {
    TemporaryDirectory dir;
    try {
        AacFileWriter writer(dir / "missing" / "recording.m4a", 48000);
        FAIL() << "created a file in a missing folder";
    } catch (const AacWriterError& e) {
        EXPECT_EQ(e.step(), AacWriterStep::createFile);
        // Codes are negated errno values.
        EXPECT_EQ(e.code(), -ENOENT);
    }
}

TEST(AacFileWriter, CreationRejectsARateThatIsNotAWholeNumberOfHertz) {
    TemporaryDirectory dir;
    // Zero, negative and fractional rates are all refused when the resampler is configured.
    for (double rate : {0.0, -48000.0, 44100.5}) {
        try {
            AacFileWriter writer(dir / "recording.m4a", rate);
            ADD_FAILURE() << "accepted rate " << rate;
        } catch (const AacWriterError& e) {
            EXPECT_EQ(e.step(), AacWriterStep::configureResampler);
        }
    }
}

TEST(AacFileWriter, AWriteFailureLeavesTheAudioWrittenSoFarReadable) {
    TemporaryDirectory dir;
    // The file may not grow past 40 kB (about three seconds): the disk is "full".
    kestu::testing::FileSizeLimit full(40000);
    AacFileWriter writer(dir / "recording.m4a", 48000);
    auto second = makeTone(440, 0.5, 48000, 1.0);
    bool failed = false;
    // Each write adds one second; the loop stops at the first failure, which the 40 kB limit
    // brings on long before 30 writes.
    for (int i = 0; i < 30 && !failed; ++i) {
        try {
            writer.write(second);
        } catch (const AacWriterError& e) {
            failed = true;
            EXPECT_EQ(e.step(), AacWriterStep::write);
            EXPECT_EQ(e.code(), -EFBIG);
        }
    }
    EXPECT_TRUE(failed);
    // `close()` without `finish()`: the fragments already on disk must still decode, at least one
    // second of them.
    writer.close();
    auto decoded = decodeAudioFile(dir / "recording.m4a");
    EXPECT_GE(double(decoded.samples.size()) / 48000, 1.0);
    EXPECT_NEAR(toneAmplitude(std::span(decoded.samples).subspan(4800, 24000), 48000, 440), 0.5, 0.03);
}
