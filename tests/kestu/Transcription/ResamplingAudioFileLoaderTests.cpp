#include "kestu/Transcription/ResamplingAudioFileLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "kestu/Transcription/TranscriptionFailure.h"
#include "platform/media/AudioFileDecoder.h"
#include "support/TemporaryDirectory.h"

using namespace kestu;

namespace {

// Fixtures are made with the command-line tools in a temporary folder.
class LoaderTest : public ::testing::Test {
protected:
    kestu::testing::TemporaryDirectory dir;
    ResamplingAudioFileLoader loader;

    std::filesystem::path make(const std::string& name, const std::string& command) {
        std::filesystem::path file = dir / name;
        std::string full = command;
        for (std::size_t at; (at = full.find("OUT")) != std::string::npos;) full.replace(at, 3, "'" + file.string() + "'");
        EXPECT_EQ(std::system((full + " >/dev/null 2>&1").c_str()), 0) << full;
        return file;
    }

    std::string audioLoadingFailure(const std::filesystem::path& file) {
        try {
            loader.loadAudio(file);
        } catch (const TranscriptionFailure& f) {
            EXPECT_EQ(f.kind(), TranscriptionFailure::Kind::audioLoading);
            return f.what();
        }
        return "no failure";
    }
};

// Of 16-bit samples, full scale 32768 reading as 1.
double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from)) / 32768.0;
}

TEST_F(LoaderTest, DecodesAndResamplesEachFixtureTo16kHzMono) {
    struct Case {
        const char* name;
        std::string command;
        std::size_t expectedSamples;
        std::size_t tolerance;
    } cases[] = {
        // The recorder's format: AAC-LC mono 48 kHz in MPEG-4; the decoder's end padding is cut.
        {"recording.m4a",
         "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -c:a aac -b:a 96k -ac 1 OUT",
         48000, 0},
        {"stereo48k.m4a",
         "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 -c:a aac OUT", 32000, 0},
        {"stereo48k.wav", "sox -n -r 48000 -c 2 -b 16 OUT synth 2 sine 300", 32000, 16},
        {"mono22k.wav", "sox -n -r 22050 -c 1 -b 16 OUT synth 1.5 sine 300", 24000, 16},
        {"speech.wav", "espeak-ng -w OUT 'Hello, this is a meeting about the budget.'", 0, 0},
        {"tone.mp3", "ffmpeg -v error -f lavfi -i sine=frequency=500:sample_rate=44100:duration=1 -c:a libmp3lame OUT",
         16000, 1200},
        // Variable bit rate without a header: FFmpeg guesses the length from the loud first half,
        // far too short, and nothing may be cut to that guess.
        {"vbr.mp3",
         "ffmpeg -v error -f lavfi -i anoisesrc=r=44100:d=20:a=0.5 -f lavfi -i sine=frequency=300:sample_rate=44100:duration=20"
         " -filter_complex '[0][1]concat=n=2:v=0:a=1' -ac 1 -c:a libmp3lame -q:a 2 -write_xing 0 OUT",
         640000, 1200},
    };
    for (const Case& c : cases) {
        if (c.command.find("libmp3lame") != std::string::npos && std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libmp3lame") != 0)
            continue;
        auto file = make(c.name, c.command);
        NormalizedAudio audio = loader.loadAudio(file);
        EXPECT_EQ(audio.sampleRate, 16000) << c.name;
        if (c.expectedSamples) {
            EXPECT_NEAR(double(audio.samples.size()), double(c.expectedSamples), double(c.tolerance)) << c.name;
        } else {
            EXPECT_GT(audio.samples.size(), 16000u) << c.name;
        }
        // Audible throughout the middle, at the level the file holds: the 16-bit samples are the
        // float decode's, rounded.
        std::size_t n = audio.samples.size();
        EXPECT_GT(rms(audio.samples, n / 4, n / 2), 0.01) << c.name;
        const std::vector<float> floats = platform::media::decodeAudioFile(file, 16000).samples;
        ASSERT_EQ(floats.size(), n) << c.name;
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_NEAR(audio.samples[i] / 32768.0, std::clamp(floats[i], -1.0f, 32767.0f / 32768), 0.51 / 32768)
                << c.name << " at " << i;
    }
}

TEST_F(LoaderTest, BothChannelsReachTheMix) {
    // A tone on the left channel only, silence on the right.
    auto file = make("left.wav", "sox -n -r 48000 -c 2 -b 16 OUT synth 1 sine 440 remix 1 0");
    NormalizedAudio audio = loader.loadAudio(file);
    EXPECT_GT(rms(audio.samples, 2000, 14000), 0.1);
    auto right = make("right.wav", "sox -n -r 48000 -c 2 -b 16 OUT synth 1 sine 440 remix 0 1");
    NormalizedAudio audioRight = loader.loadAudio(right);
    EXPECT_NEAR(rms(audioRight.samples, 2000, 14000), rms(audio.samples, 2000, 14000), 0.01);
}

// Everything written to the process's standard error while `body` runs.
template <class Body>
std::string standardErrorOf(const std::filesystem::path& capture, Body&& body) {
    std::fflush(stderr);
    int saved = ::dup(2);
    int target = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, 2);
    ::close(target);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(capture);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LoaderTest, ARecordingCutShortByACrashLoadsUpToWhereItEndsAndPrintsNothing) {
    // The recorder writes fragments while it records; a crash leaves the last one unfinished.
    auto file = make("recording.m4a",
                     "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 -c:a aac -b:a 96k "
                     "-ac 1 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 OUT");
    std::filesystem::resize_file(file, std::filesystem::file_size(file) * 2 / 3);
    NormalizedAudio audio;
    std::string printed = standardErrorOf(dir / "stderr.txt", [&] { audio = loader.loadAudio(file); });
    EXPECT_GT(audio.samples.size(), 16000u * 4);
    EXPECT_LT(audio.samples.size(), 16000u * 9);
    EXPECT_EQ(printed, "");  // the reader's own diagnostics are off; failures come as exceptions
}

TEST_F(LoaderTest, AnEmptyRecordingHasNoReadableAudio) {
    // What ffmpeg writes for zero frames: an MPEG-4 file without any sample.
    auto file = make("recording.m4a", "ffmpeg -v error -f lavfi -i anullsrc=r=48000:cl=mono -t 0 -c:a aac OUT");
    EXPECT_EQ(audioLoadingFailure(file), "Could not load the audio file. The file contains no readable audio");
}

TEST_F(LoaderTest, UnreadableFilesFailWithTheReadersDescription) {
    std::ofstream(dir / "recording.m4a") << "These are meeting notes, not audio.\n";
    std::string text = audioLoadingFailure(dir / "recording.m4a");
    EXPECT_EQ(text.rfind("Could not load the audio file. The file “recording.m4a” could not be read: ", 0), 0u) << text;

    std::string missing = audioLoadingFailure(dir / "absent" / "recording.mov");
    EXPECT_EQ(missing,
              "Could not load the audio file. The file “recording.mov” could not be read: No such file or directory");

    // A container with video only holds no audio either.
    auto video = make("video.mp4", "ffmpeg -v error -f lavfi -i color=c=black:s=64x64:d=1 -c:v mpeg4 OUT");
    EXPECT_EQ(audioLoadingFailure(video), "Could not load the audio file. The file contains no readable audio");
}

}  // namespace
