// The "scripted" fixture model through the whole engine: whatever it hears, greedy decoding says
// " Hello world" between <|0.00|> and <|1.00|>, detecting English when no language is given, with
// no silence skip and no temperature fallback. Tests further up (the main road of the library)
// install it as a real speech model and expect these words.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/whisper/Fixtures.h"
#include "platform/whisper/WhisperDecoder.h"
#include "platform/whisper/WhisperRecognizer.h"
#include "support/FileChanges.h"
#include "support/TemporaryDirectory.h"

using namespace platform::whisper;

namespace {

// Seconds of a quiet two-tone signal at 16 kHz.
std::vector<float> tones(double seconds) {
    std::vector<float> s(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        s[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 1000 * t));
    }
    return s;
}

// The options the application transcribes with.
DecodingOptions applicationOptions(std::optional<std::string> language) {
    DecodingOptions o;
    o.language = language;
    o.detectLanguage = !language;
    o.wordTimestamps = true;
    return o;
}

// Everything a transcription gave, the numbers to the bit.
std::string describe(const std::vector<TranscriptionResult>& results) {
    std::string text;
    char buffer[160];
    for (const TranscriptionResult& r : results) {
        text += r.language + ":" + r.text + "\n";
        for (const TranscriptionSegment& s : r.segments) {
            std::snprintf(buffer, sizeof buffer, "  [%a %a] %a %a %a %s\n", s.start, s.end, s.avgLogProb, s.noSpeechProb,
                          s.compressionRatio, s.text.c_str());
            text += buffer;
            for (const WordTiming& w : s.words) {
                std::snprintf(buffer, sizeof buffer, "    %s %a %a\n", w.word.c_str(), w.start, w.end);
                text += buffer;
            }
        }
    }
    return text;
}

}  // namespace

TEST(ScriptedModel, SaysTheScriptedWordsWithTimestamps) {
    WhisperRecognizer recognizer(fixtureFolder("scripted"));
    struct Case {
        const char* name;
        std::optional<std::string> language;
        double seconds;
        std::vector<float> audio;
    };
    const std::vector<Case> cases = {
        {"automatic language, tones", std::nullopt, 2.5, tones(2.5)},
        {"English, tones", std::string("en"), 2.5, tones(2.5)},
        {"automatic language, silence", std::nullopt, 3.0, std::vector<float>(48000, 0.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto results = recognizer.transcribe(c.audio, applicationOptions(c.language));
        ASSERT_EQ(results.size(), 1u);
        const TranscriptionResult& r = results[0];
        EXPECT_EQ(r.language, "en");
        EXPECT_EQ(r.text, " Hello world");
        ASSERT_EQ(r.segments.size(), 1u);
        const TranscriptionSegment& s = r.segments[0];
        EXPECT_EQ(s.temperature, 0.0f) << "no fallback";
        EXPECT_LT(s.noSpeechProb, 1e-6f);
        EXPECT_GT(s.avgLogProb, -0.01f);
        EXPECT_LT(s.compressionRatio, 2.4f);
        ASSERT_EQ(s.words.size(), 2u);
        EXPECT_EQ(s.words[0].word, " Hello");
        EXPECT_EQ(s.words[1].word, " world");
        for (const WordTiming& w : s.words) {
            EXPECT_GE(w.start, 0.0f);
            EXPECT_LE(w.start, w.end);
            EXPECT_LE(w.end, static_cast<float>(c.seconds));
        }
        EXPECT_LE(s.words[0].end, s.words[1].start);
    }
}

// The model's weight file cut, emptied or written over in place while a meeting is transcribed, once
// the first 30-s window is done: the windows after it are transcribed with the weights that were
// loaded, as if nothing had happened, and the process goes on.
TEST(ScriptedModel, AWeightFileChangedDuringATranscriptionChangesNothing) {
    namespace fs = std::filesystem;
    const std::vector<float> audio = tones(70.0);
    const DecodingOptions options = applicationOptions(std::string("en"));
    const std::string untouched = describe(WhisperRecognizer(fixtureFolder("scripted")).transcribe(audio, options));
    const std::vector<kestu::testing::FileChange> cases = kestu::testing::changesOfAFileInUse();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kestu::testing::TemporaryDirectory dir;
        for (const auto& entry : fs::directory_iterator(fixtureFolder("scripted"))) fs::copy_file(entry.path(), dir / entry.path().filename());
        WhisperRecognizer recognizer(dir.path());
        int windows = 0;
        const std::string text = describe(recognizer.transcribe(audio, options, {}, [&] {
            if (++windows == 1) c.apply(dir / "model.safetensors");
        }));
        EXPECT_GE(windows, 2);
        EXPECT_EQ(text, untouched);
    }
}
