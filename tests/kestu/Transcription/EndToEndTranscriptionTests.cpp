// The pipeline on a real recording: two spoken sentences (espeak-ng, two voices, a pause between
// them) encoded the way the recorder writes them (AAC, mono, 48 kHz, MPEG-4), the real loader,
// and stand-ins for the speech engine and the diarizer that work from the audio's energy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "PipelineFakes.h"
#include "kestu/Transcription/ResamplingAudioFileLoader.h"
#include "kestu/Transcription/TranscriptionPipeline.h"
#include "support/TemporaryDirectory.h"

using namespace kestu;
using namespace kestu::testing;

namespace {

// Runs of 20 ms frames whose energy is above a threshold, as (start, end) seconds.
std::vector<std::pair<double, double>> voicedRuns(const NormalizedAudio& audio) {
    const std::size_t frame = std::size_t(audio.sampleRate) / 50;
    std::vector<std::pair<double, double>> runs;
    std::optional<double> start;
    for (std::size_t i = 0; i + frame <= audio.samples.size(); i += frame) {
        double energy = 0;
        for (std::size_t j = i; j < i + frame; ++j) energy += double(audio.samples[j]) * audio.samples[j];
        bool voiced = std::sqrt(energy / double(frame)) / 32768.0 > 0.01;
        double t = double(i) / audio.sampleRate;
        if (voiced && !start) start = t;
        if (!voiced && start) {
            runs.emplace_back(*start, t);
            start.reset();
        }
    }
    if (start) runs.emplace_back(*start, double(audio.samples.size()) / audio.sampleRate);
    return runs;
}

double soundLength(const std::filesystem::path& wav) {
    FILE* p = ::popen(("soxi -D '" + wav.string() + "'").c_str(), "r");
    double seconds = 0;
    if (p) {
        if (std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
        ::pclose(p);
    }
    return seconds;
}

TEST(EndToEndTranscription, ARealRecordingBecomesTwoSpeakerTurnsAtTheRightTimes) {
    TemporaryDirectory dir;
    auto first = dir / "first.wav", second = dir / "second.wav", recording = dir / "recording.m4a";
    auto sh = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
    ASSERT_EQ(sh("espeak-ng -v en -w '" + first.string() + "' 'Good morning everyone, let us begin.'"), 0);
    ASSERT_EQ(sh("espeak-ng -v en+f3 -p 70 -w '" + second.string() + "' 'Thank you, the budget is ready.'"), 0);
    // One and a half seconds of silence between the two speakers.
    ASSERT_EQ(sh("sox '" + first.string() + "' -r 48000 '" + (dir / "a.wav").string() + "' pad 0 1.5"), 0);
    ASSERT_EQ(sh("sox '" + second.string() + "' -r 48000 '" + (dir / "b.wav").string() + "'"), 0);
    ASSERT_EQ(sh("sox '" + (dir / "a.wav").string() + "' '" + (dir / "b.wav").string() + "' '" +
                 (dir / "joined.wav").string() + "'"),
              0);
    ASSERT_EQ(sh("ffmpeg -v error -i '" + (dir / "joined.wav").string() + "' -c:a aac -b:a 96k -ar 48000 -ac 1 '" +
                 recording.string() + "'"),
              0);
    const double firstEnd = soundLength(first);
    const double secondStart = firstEnd + 1.5;
    const double total = secondStart + soundLength(second);

    auto transcriber = std::make_shared<FakeTranscriber>();
    // "Words" are the voiced runs of the audio the session is given.
    transcriber->session->behaviour = [](const NormalizedAudio& audio, const TranscriptionLanguageID&, std::stop_token) {
        EXPECT_EQ(audio.sampleRate, 16000);
        std::vector<TimedWord> words;
        for (auto [start, end] : voicedRuns(audio)) words.push_back({"w", start, end});
        return words;
    };
    // The diarizer finds the long pause and gives each side a speaker.
    auto diarizer = std::make_shared<FakeDiarizer>();
    std::size_t samplesSeen = 0;
    diarizer->onDiarize = [&](const NormalizedAudio& audio, std::stop_token) {
        samplesSeen = audio.samples.size();
        auto runs = voicedRuns(audio);
        double pauseAt = 0, longest = 0;
        for (std::size_t i = 1; i < runs.size(); ++i)
            if (runs[i].first - runs[i - 1].second > longest) {
                longest = runs[i].first - runs[i - 1].second;
                pauseAt = runs[i].first;
            }
        double end = double(audio.samples.size()) / audio.sampleRate;
        return std::vector<SpeakerInterval>{{SpeakerID{1}, 0.0, pauseAt - 0.1}, {SpeakerID{2}, pauseAt - 0.1, end}};
    };

    TranscriptionPipeline pipeline(std::make_shared<ResamplingAudioFileLoader>(), transcriber, diarizer);
    std::vector<TranscriptionProgress> stages;
    Transcript transcript = pipeline.run(recording, TranscriptionModelID::parakeetTDTv2, TranscriptionLanguageID("en"),
                                         [&](TranscriptionProgress p) { stages.push_back(p); }, {});

    EXPECT_EQ(stages.size(), 3u);
    EXPECT_NEAR(double(samplesSeen) / 16000.0, total, 0.05);  // cut to the stream's length
    ASSERT_EQ(transcript.turns.size(), 2u);
    EXPECT_EQ(transcript.turns[0].speakerID, SpeakerID{1});
    EXPECT_EQ(transcript.turns[1].speakerID, SpeakerID{2});
    // The times line up with the sentences: decoding added no offset.
    EXPECT_LE(transcript.turns[0].endTime, firstEnd + 0.05);
    EXPECT_GT(transcript.turns[0].endTime, firstEnd - 0.5);
    EXPECT_GE(transcript.turns[1].startTime, secondStart - 0.05);
    EXPECT_LT(transcript.turns[1].startTime, secondStart + 0.3);
    EXPECT_LE(transcript.turns[1].endTime, total + 0.05);
}

}  // namespace
