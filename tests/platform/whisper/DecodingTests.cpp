// The decoding rules with scripted logits: timestamp rules, temperature fallback, the no-speech
// skip, segments from timestamp pairs, window seeking and language detection.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "platform/whisper/Fixtures.h"
#include "platform/whisper/WhisperConfig.h"
#include "platform/whisper/WhisperDecoder.h"
#include "platform/whisper/WhisperTokenizer.h"

using namespace platform::whisper;
using platform::inference::Tensor;

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Token ids of the tiny fixture tokenizer.
struct Ids {
    int eot, sot, en, de, ja, transcribe, noSpeech, noTimestamps, tb, vocab;
    int ts(double seconds) const { return tb + static_cast<int>(std::lround(seconds / 0.02)); }
};

// A network whose logits come from a script: (window, attempt, sequence since the start of the
// window's attempt) -> logits of the next token.
class ScriptedModel : public WindowModel {
public:
    using Script = std::function<std::vector<float>(int window, int attempt, const std::vector<int>& sequence)>;
    ScriptedModel(int vocab, Script script) : vocab_(vocab), script_(std::move(script)) {}

    void encodeWindow(const float* samples, int64_t count) override {
        windowStarts.push_back(samples);
        if (count > 0) windowEdges.emplace_back(samples[0], samples[count - 1]);
        windowCounts.push_back(count);
        ++window_;
        attempt_ = -1;
    }
    void resetDecoder() override {
        sequence_.clear();
        ++attempt_;
    }
    void decode(const int* tokens, int count, float* logits) override {
        if (sequence_.empty()) firstCalls.push_back(std::vector<int>(tokens, tokens + count));
        for (int i = 0; i < count; ++i) {
            sequence_.push_back(tokens[i]);
            auto row = script_(window_, attempt_, sequence_);
            std::copy(row.begin(), row.end(), logits + static_cast<int64_t>(i) * vocab_);
        }
    }
    std::vector<Tensor> alignmentScores(const std::vector<int>& tokens) override {
        alignmentCalls.push_back(tokens);
        if (alignment) return {alignment(window_, tokens)};
        Tensor t({static_cast<int64_t>(tokens.size()), 1500});
        for (int64_t r = 0; r < t.dim(0); ++r) t[r * 1500 + std::min<int64_t>(r * 40, 1499)] = 10.0f;  // a diagonal
        return {t};
    }
    int maxTokens() const override { return 448; }

    // When set, the alignment head's scores of a window's tokens.
    std::function<Tensor(int window, const std::vector<int>& tokens)> alignment;
    std::vector<const float*> windowStarts;
    std::vector<int64_t> windowCounts;
    std::vector<std::pair<float, float>> windowEdges;  // each window's first and last sample
    std::vector<std::vector<int>> firstCalls;  // the tokens of the first call after each reset
    std::vector<std::vector<int>> alignmentCalls;
    int attemptsInWindow(int w) const { return w == window_ ? attempt_ + 1 : -1; }

private:
    int vocab_;
    Script script_;
    int window_ = -1, attempt_ = -1;
    std::vector<int> sequence_;
};

class Decoding : public ::testing::Test {
protected:
    void SetUp() override {
        const auto folder = fixtureFolder("tiny");
        tokenizer = WhisperTokenizer::load(folder / "tokenizer.json");
        const auto generation = GenerationConfig::load(folder / "generation_config.json");
        const auto config = WhisperConfig::load(folder / "config.json");
        special = SpecialTokens::from(generation, tokenizer, config.vocabSize);
        id = {special.endOfText, special.startOfTranscript, special.languages.at("en"), special.languages.at("de"),
              special.languages.at("ja"), special.transcribe, special.noSpeech, special.noTimestamps,
              special.timestampBegin, special.vocabSize};
    }

    // Logits that make `token` the clear choice.
    std::vector<float> peaked(int token, float high = 30.0f) const {
        std::vector<float> l(static_cast<size_t>(id.vocab), 0.0f);
        l[static_cast<size_t>(token)] = high;
        return l;
    }

    // A script that says `tokens` (then the end) after the start sequence of `startLength` tokens.
    static int position(const std::vector<int>& seq, size_t startLength) { return static_cast<int>(seq.size() - startLength); }

    std::vector<float> audio(double seconds) const { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f); }

    TranscriptionResult transcribe(ScriptedModel& model, double seconds, const DecodingOptions& o,
                                   const std::function<void()>& windowDone = {}) const {
        WhisperDecoder decoder(model, tokenizer, special);
        const auto samples = audio(seconds);
        return decoder.transcribe(samples, o, {}, windowDone);
    }

    // Says "a b" in the first window, ending on a single timestamp (the next window starts after
    // it), "c d" in the second, ending on a pair at 3.00 s, and nothing after: a 45-s input is read
    // in windows at 0, 30 and 33 s.
    ScriptedModel::Script seekingScript() const {
        const int a = 97, b = 98, c = 99, d = 100;
        const std::map<int, std::vector<int>> say = {
            {0, {id.ts(0), a, id.ts(1), id.ts(1), b, id.ts(2.5), id.eot}},
            {1, {id.ts(0), c, id.ts(2), id.ts(2), d, id.ts(3), id.ts(3), id.eot}},
            {2, {id.ts(0), id.eot}},
        };
        return [this, say](int window, int, const std::vector<int>& seq) {
            const auto& tokens = say.count(window) ? say.at(window) : say.at(2);
            const int p = position(seq, 3);
            return peaked(p < 0 ? id.tb : tokens[static_cast<size_t>(std::min<int>(p, tokens.size() - 1))]);
        };
    }

    DecodingOptions options() const {
        DecodingOptions o;
        o.language = "en";
        return o;
    }

    WhisperTokenizer tokenizer;
    SpecialTokens special;
    Ids id{};
};

}  // namespace

TEST_F(Decoding, SpecialTokensComeFromTheModelFiles) {
    EXPECT_EQ(id.eot, 274);
    EXPECT_EQ(id.sot, 275);
    EXPECT_EQ(id.noSpeech, tokenizer.addedTokenId("<|nospeech|>").value());
    EXPECT_EQ(id.tb, tokenizer.addedTokenId("<|0.00|>").value());
    EXPECT_EQ(id.ts(30.0), tokenizer.addedTokenId("<|30.00|>").value());
    EXPECT_EQ(special.languages.size(), 4u);
    EXPECT_EQ(special.blank, 32);  // the byte-level token of a single space
}

// Which kinds of token may follow a sampled sequence.
TEST_F(Decoding, TimestampRules) {
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>&) { return std::vector<float>(id.vocab, 0.0f); });
    WhisperDecoder decoder(model, tokenizer, special);
    const int text = 120;  // "x"
    struct Case {
        const char* name;
        std::vector<int> sampled;
        bool textAllowed, endAllowed;
        int firstTimestampAllowed;  // -1: none
    };
    const std::vector<Case> cases = {
        {"window start: a timestamp first", {}, false, false, id.ts(0)},
        {"after an opening timestamp: no second one", {id.ts(0)}, true, true, -1},
        {"inside a segment: later timestamps only", {id.ts(0), text}, true, true, id.ts(0.02)},
        {"after a closing timestamp: a timestamp or the end", {id.ts(0), text, id.ts(1)}, false, true, id.ts(1)},
        {"after a pair: text or the end", {id.ts(0), text, id.ts(1), id.ts(1)}, true, true, -1},
    };
    for (const auto& c : cases) {
        std::vector<float> logits(id.vocab, 0.0f);
        // Make text and the end likelier than all timestamps together, so that the probability rule
        // stays out of the way.
        logits[static_cast<size_t>(text)] = 20.0f;
        logits[static_cast<size_t>(id.eot)] = 20.0f;
        decoder.applyLogitFilters(logits, c.sampled, options());
        EXPECT_EQ(logits[static_cast<size_t>(text)] > kNegInf, c.textAllowed) << c.name;
        EXPECT_EQ(logits[static_cast<size_t>(id.eot)] > kNegInf, c.endAllowed) << c.name;
        int first = -1;
        for (int t = id.tb; t < id.vocab; ++t) {
            if (logits[static_cast<size_t>(t)] > kNegInf) {
                first = t;
                break;
            }
        }
        EXPECT_EQ(first, c.firstTimestampAllowed) << c.name;
        for (int t : {id.sot, id.en, id.transcribe, id.noSpeech, id.noTimestamps}) {
            EXPECT_EQ(logits[static_cast<size_t>(t)], kNegInf) << c.name << ": control token " << t;
        }
    }
}

TEST_F(Decoding, TimestampsTogetherLikelierThanAnyTextForceATimestamp) {
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>&) { return std::vector<float>(id.vocab, 0.0f); });
    WhisperDecoder decoder(model, tokenizer, special);
    std::vector<float> logits(id.vocab, 0.0f);
    logits[120] = 5.0f;  // e^5 < 1501 timestamps at e^0
    decoder.applyLogitFilters(logits, {id.ts(0), 120}, options());
    EXPECT_EQ(logits[120], kNegInf);
    EXPECT_GT(logits[static_cast<size_t>(id.ts(2))], kNegInf);
}

TEST_F(Decoding, MaximumInitialTimestampLimitsTheFirstToken) {
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>&) { return std::vector<float>(id.vocab, 0.0f); });
    WhisperDecoder decoder(model, tokenizer, special);
    auto o = options();
    o.maxInitialTimestamp = 1.0f;
    std::vector<float> logits(id.vocab, 0.0f);
    decoder.applyLogitFilters(logits, {}, o);
    EXPECT_GT(logits[static_cast<size_t>(id.ts(1.0))], kNegInf);
    EXPECT_EQ(logits[static_cast<size_t>(id.ts(1.02))], kNegInf);
}

// Timestamp pairs cut segments; a window that ends on a single timestamp moves a whole window on,
// one that ends on a pair moves to its last timestamp.
TEST_F(Decoding, SegmentsAndWindowSeeking) {
    ScriptedModel model(id.vocab, seekingScript());
    int movesOn = 0;
    const auto result = transcribe(model, 45.0, options(), [&] { ++movesOn; });

    ASSERT_EQ(model.windowStarts.size(), 3u);
    EXPECT_EQ(movesOn, 2);  // from the first window to the second, and on to the third
    EXPECT_EQ(model.windowStarts[1] - model.windowStarts[0], 30 * 16000);  // single timestamp ending: whole window
    EXPECT_EQ(model.windowStarts[2] - model.windowStarts[0], 33 * 16000);  // ended on a pair at 3.00 s
    EXPECT_EQ(model.windowCounts[0], 480000);
    EXPECT_EQ(model.windowCounts[2], 12 * 16000);
    ASSERT_EQ(result.segments.size(), 4u);
    const std::vector<std::tuple<float, float, std::string>> want = {{0.0f, 1.0f, "a"}, {1.0f, 2.5f, "b"}, {30.0f, 32.0f, "c"}, {32.0f, 33.0f, "d"}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(result.segments[i].start, std::get<0>(want[i]), 1e-4) << i;
        EXPECT_NEAR(result.segments[i].end, std::get<1>(want[i]), 1e-4) << i;
        EXPECT_EQ(result.segments[i].text, std::get<2>(want[i])) << i;
        EXPECT_EQ(result.segments[i].temperature, 0.0f);
    }
    EXPECT_EQ(result.text, "abcd");
    EXPECT_EQ(result.language, "en");
    EXPECT_EQ(model.firstCalls[0], (std::vector<int>{id.sot, id.en, id.transcribe}));
}

// A recording held in 16 bits reaches the model window by window as the floats it stands for.
TEST_F(Decoding, SixteenBitSamplesReachTheModelWindowByWindow) {
    ScriptedModel model(id.vocab, seekingScript());
    std::vector<std::int16_t> ramp(45 * 16000);  // each sample tells where it is
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i / 32);
    WhisperDecoder decoder(model, tokenizer, special);
    EXPECT_EQ(decoder.transcribe(ramp, options()).text, "abcd");
    const int64_t starts[] = {0, 30 * 16000, 33 * 16000};
    ASSERT_EQ(model.windowEdges.size(), 3u);
    for (size_t w = 0; w < 3; ++w) {
        const int64_t last = starts[w] + model.windowCounts[w] - 1;
        EXPECT_EQ(model.windowEdges[w].first, static_cast<float>(starts[w] / 32) / 32768) << w;
        EXPECT_EQ(model.windowEdges[w].second, static_cast<float>(last / 32) / 32768) << w;
    }
    EXPECT_EQ(model.windowCounts[2], 12 * 16000);
}

TEST_F(Decoding, NoWindowStartsInTheLastSecond) {
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>& seq) {
        const int p = position(seq, 3);
        return peaked(p == 0 ? id.tb : id.eot);
    });
    WhisperDecoder decoder(model, tokenizer, special);
    auto samples = audio(30.5);  // the second window would start 0.5 s before the end
    decoder.transcribe(samples, options());
    EXPECT_EQ(model.windowStarts.size(), 1u);
    samples = audio(0.9);
    ScriptedModel model2(id.vocab, [&](int, int, const std::vector<int>&) { return peaked(id.eot); });
    WhisperDecoder decoder2(model2, tokenizer, special);
    EXPECT_TRUE(decoder2.transcribe(samples, options()).segments.empty());
    EXPECT_TRUE(model2.windowStarts.empty());
}

// Repetitive text (compression ratio above 2.4) is decoded again at the next temperature.
TEST_F(Decoding, FallbackOnRepetition) {
    std::vector<int> repetitive = {id.ts(0)};
    for (int i = 0; i < 60; ++i) repetitive.push_back(258);  // " the" again and again
    repetitive.push_back(id.ts(10));
    repetitive.push_back(id.eot);
    const std::vector<int> good = {id.ts(0), 258, 263, 273, id.ts(2), id.eot};
    ScriptedModel model(id.vocab, [&](int, int attempt, const std::vector<int>& seq) {
        const auto& tokens = attempt == 0 ? repetitive : good;
        const int p = std::max(position(seq, 3), 0);
        return peaked(tokens[static_cast<size_t>(std::min<int>(p, tokens.size() - 1))], 60.0f);
    });
    const auto result = transcribe(model, 10.0, options());
    EXPECT_EQ(model.attemptsInWindow(0), 2);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_FLOAT_EQ(result.segments[0].temperature, 0.2f);
    EXPECT_EQ(result.segments[0].text, " the world sat");
    EXPECT_LT(result.segments[0].compressionRatio, 2.4f);
}

// A low average log-probability falls back through all six temperatures and keeps the last.
TEST_F(Decoding, FallbackOnLowAverageLogProbabilityUpToFiveTimes) {
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>& seq) {
        const int p = position(seq, 3);
        std::vector<float> l(static_cast<size_t>(id.vocab), -100.0f);
        if (p <= 0) {
            l[static_cast<size_t>(id.tb)] = 30.0f;
            return l;
        }
        for (int t = 0; t < id.eot; ++t) l[static_cast<size_t>(t)] = 6.0f;  // mass spread over all text tokens
        l[static_cast<size_t>(p < 6 ? 258 : id.eot)] = 10.0f;
        return l;
    });
    const auto result = transcribe(model, 10.0, options());
    EXPECT_EQ(model.attemptsInWindow(0), 6);
    ASSERT_FALSE(result.segments.empty());
    EXPECT_FLOAT_EQ(result.segments[0].temperature, 1.0f);
    EXPECT_LT(result.segments[0].avgLogProb, -1.0f);
}

TEST_F(Decoding, FallbackOnAnUnlikelyFirstToken) {
    ScriptedModel model(id.vocab, [&](int, int attempt, const std::vector<int>& seq) {
        const int p = position(seq, 3);
        if (p <= 0) {
            std::vector<float> l(static_cast<size_t>(id.vocab), 0.0f);  // 1501 timestamps nearly alike
            l[static_cast<size_t>(id.tb)] = attempt == 0 ? 3.0f : 30.0f;
            return l;
        }
        const std::vector<int> rest = {258, 263, 273, 258, 263, 273, 258, 263, 273, id.ts(3), id.eot};
        return peaked(rest[static_cast<size_t>(std::min<int>(p - 1, rest.size() - 1))], 60.0f);
    });
    const auto result = transcribe(model, 10.0, options());
    EXPECT_EQ(model.attemptsInWindow(0), 2);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_FLOAT_EQ(result.segments[0].temperature, 0.2f);
}

// Sampling after a fallback starts from the options' seed, so the same audio gives the same text
// every time it is transcribed.
TEST_F(Decoding, SamplingIsRepeatable) {
    const std::vector<int> choices = {97, 98, 99, 100, 258};
    ScriptedModel model(id.vocab, [&](int, int attempt, const std::vector<int>& seq) {
        const int p = position(seq, 3);
        std::vector<float> l(static_cast<size_t>(id.vocab), -100.0f);
        if (p <= 0) {
            l[static_cast<size_t>(id.tb)] = attempt == 0 ? -99.0f : 30.0f;  // the first attempt starts unlikely
            return l;
        }
        if (p <= 4) {
            for (int t : choices) l[static_cast<size_t>(t)] = 10.0f;  // five equally likely words
        } else {
            l[static_cast<size_t>(p == 5 ? id.ts(2) : id.eot)] = 30.0f;
        }
        return l;
    });
    WhisperDecoder decoder(model, tokenizer, special);
    const auto samples = audio(5.0);
    std::vector<std::vector<int>> runs;
    for (int run = 0; run < 3; ++run) {
        const auto result = decoder.transcribe(samples, options());
        ASSERT_EQ(result.segments.size(), 1u);
        EXPECT_FLOAT_EQ(result.segments[0].temperature, 0.2f);
        runs.push_back(result.segments[0].tokens);
    }
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
}

struct NoSpeechCase {
    const char* name;
    float noSpeechLogit;
    bool confidentText;
    bool skipped;
    int attempts;
};

class NoSpeech : public Decoding, public ::testing::WithParamInterface<NoSpeechCase> {};

TEST_P(NoSpeech, SilentWindowsAreSkippedOnlyWhenTheTextIsUnlikely) {
    const auto c = GetParam();
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>& seq) {
        std::vector<float> l(static_cast<size_t>(id.vocab), 0.0f);
        if (seq.size() == 1) {  // at <|startoftranscript|>
            l[static_cast<size_t>(id.noSpeech)] = c.noSpeechLogit;
            return l;
        }
        const int p = position(seq, 3);
        if (p <= 0) return peaked(id.tb);
        if (c.confidentText) return peaked(p < 3 ? 258 : id.eot, 60.0f);
        for (int t = 0; t < id.eot; ++t) l[static_cast<size_t>(t)] = 6.0f;
        l[static_cast<size_t>(p < 3 ? 258 : id.eot)] = 10.0f;
        for (int t = id.tb; t < id.vocab; ++t) l[static_cast<size_t>(t)] = -100.0f;
        return l;
    });
    const auto result = transcribe(model, 45.0, options());
    EXPECT_EQ(result.segments.empty(), c.skipped) << c.name;
    EXPECT_EQ(model.windowStarts.size(), 2u) << c.name;  // a skipped window moves a whole window on
    EXPECT_EQ(model.attemptsInWindow(1), c.attempts) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, NoSpeech,
                         ::testing::Values(NoSpeechCase{"silence and unlikely text", 20.0f, false, true, 1},
                                           NoSpeechCase{"silence but confident text", 20.0f, true, false, 1},
                                           NoSpeechCase{"speech with unlikely text", -20.0f, false, false, 6}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (auto& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST_F(Decoding, LanguageIsDetectedOnceWhenNoneIsGiven) {
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>& seq) {
        if (seq.size() == 1) {
            auto l = std::vector<float>(static_cast<size_t>(id.vocab), 0.0f);
            l[static_cast<size_t>(id.de)] = 9.0f;
            l[static_cast<size_t>(id.en)] = 8.0f;
            l[120] = 50.0f;  // not a language: ignored by detection
            return l;
        }
        const int p = position(seq, 3);
        return peaked(p == 0 ? id.tb : p < 3 ? 258 : p == 3 ? id.ts(1) : id.eot);
    });
    WhisperDecoder decoder(model, tokenizer, special);
    DecodingOptions o;
    o.detectLanguage = true;
    const auto samples = audio(45.0);
    const auto result = decoder.transcribe(samples, o);
    EXPECT_EQ(result.language, "de");
    ASSERT_GE(model.firstCalls.size(), 2u);
    EXPECT_EQ(model.firstCalls[0], std::vector<int>{id.sot});  // detection
    EXPECT_EQ(model.firstCalls[1], (std::vector<int>{id.sot, id.de, id.transcribe}));
    EXPECT_EQ(model.firstCalls.back(), (std::vector<int>{id.sot, id.de, id.transcribe}));  // second window: no new detection
    EXPECT_EQ(model.firstCalls.size(), 3u);
}

TEST_F(Decoding, AGivenLanguageIsUsedAndAnUnknownOneRefused) {
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>&) { return peaked(id.eot); });
    WhisperDecoder decoder(model, tokenizer, special);
    auto o = options();
    o.language = "ja";
    const auto samples = audio(5.0);
    decoder.transcribe(samples, o);
    EXPECT_EQ(model.firstCalls.at(0), (std::vector<int>{id.sot, id.ja, id.transcribe}));
    o.language = "xx";
    EXPECT_THROW(decoder.transcribe(samples, o), WhisperModelError);
}

TEST_F(Decoding, WordTimestampsAlignTheWindowsTextTokens) {
    const std::vector<int> say = {id.ts(0), 258, 44, 263, id.ts(2), id.ts(2), 273, id.ts(3), id.eot};
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>& seq) {
        const int p = std::max(position(seq, 3), 0);
        return peaked(say[static_cast<size_t>(std::min<int>(p, say.size() - 1))], 60.0f);
    });
    WhisperDecoder decoder(model, tokenizer, special);
    auto o = options();
    o.wordTimestamps = true;
    const auto samples = audio(10.0);
    const auto result = decoder.transcribe(samples, o);
    ASSERT_EQ(model.alignmentCalls.size(), 1u);
    EXPECT_EQ(model.alignmentCalls[0], (std::vector<int>{id.sot, id.en, id.transcribe, id.noTimestamps, 258, 44, 263, 273, id.eot}));
    ASSERT_EQ(result.segments.size(), 2u);
    ASSERT_EQ(result.segments[0].words.size(), 2u);  // the comma joins " the"
    EXPECT_EQ(result.segments[0].words[0].word, " the,");
    EXPECT_EQ(result.segments[0].words[1].word, " world");
    ASSERT_EQ(result.segments[1].words.size(), 1u);
    EXPECT_EQ(result.segments[1].words[0].word, " sat");
    float previous = 0.0f;
    for (const auto& s : result.segments) {
        for (const auto& w : s.words) {
            EXPECT_LE(previous, w.start);
            EXPECT_LE(w.start, w.end);
            previous = w.end;
        }
    }
    EXPECT_LE(previous, 10.0f);
}

// Alignment scores in which row r of the token sequence attends to the source positions
// [from, to) of blocks[r]; rows without a block attend to the first few positions only.
Tensor blockAlignment(size_t rows, const std::map<size_t, std::pair<int64_t, int64_t>>& blocks) {
    Tensor t({static_cast<int64_t>(rows), 1500});
    for (size_t r = 0; r < rows; ++r) {
        const auto [from, to] = blocks.count(r) ? blocks.at(r) : std::pair<int64_t, int64_t>{0, 7};
        for (int64_t p = from; p < to; ++p) t[static_cast<int64_t>(r) * 1500 + p] = 10.0f;
    }
    return t;
}

// Word timing runs after the window's last timestamp is known and can put the last word after
// it: the next window then starts at that word's end, so that words never overlap across a seam.
TEST_F(Decoding, NextWindowStartsAfterTheLastAlignedWord) {
    const int the = 258, world = 263, sat = 273;
    const std::vector<std::vector<int>> say = {
        {id.ts(0), the, world, id.ts(29.84), id.ts(29.84), id.eot},  // ends on the pair <|29.84|><|29.84|>
        {id.ts(0), sat, id.ts(1), id.eot},
    };
    ScriptedModel model(id.vocab, [&](int window, int, const std::vector<int>& seq) {
        const auto& tokens = say[static_cast<size_t>(std::min(window, 1))];
        const int p = std::max(position(seq, 3), 0);
        return peaked(tokens[static_cast<size_t>(std::min<int>(p, tokens.size() - 1))], 60.0f);
    });
    // Rows: three start tokens, <|notimestamps|>, the text tokens, <|endoftext|>. In the first
    // window " world" is reached only in the last source position: it ends at 29.98 s.
    model.alignment = [](int window, const std::vector<int>& tokens) {
        if (window == 0) return blockAlignment(tokens.size(), {{3, {7, 1475}}, {4, {1475, 1500}}});
        return blockAlignment(tokens.size(), {{3, {7, 100}}, {4, {100, 700}}});
    };
    auto o = options();
    o.wordTimestamps = true;
    const auto result = transcribe(model, 45.0, o);

    ASSERT_EQ(model.windowStarts.size(), 2u);
    ASSERT_EQ(result.segments.size(), 2u);
    ASSERT_EQ(result.segments[0].words.size(), 2u);
    ASSERT_EQ(result.segments[1].words.size(), 1u);
    const WordTiming& last = result.segments[0].words.back();
    EXPECT_EQ(last.word, " world");
    EXPECT_NEAR(last.end, 29.98f, 1e-4);
    EXPECT_EQ(model.windowStarts[1] - model.windowStarts[0], 479680);  // 29.98 s
    EXPECT_EQ(model.windowCounts[1], 45 * 16000 - 479680);
    const WordTiming& next = result.segments[1].words.front();
    EXPECT_EQ(next.word, " sat");
    EXPECT_GE(next.start, last.end);
    EXPECT_GE(result.segments[1].start, result.segments[0].end);
}

// Times never lie past the end of the audio, whatever timestamp the model chose.
TEST_F(Decoding, TimesAreClampedToTheAudiosDuration) {
    const std::vector<int> say = {id.ts(0), 258, 263, id.ts(29.84), id.eot};
    for (const bool words : {false, true}) {
        SCOPED_TRACE(words ? "with word timestamps" : "without word timestamps");
        ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>& seq) {
            const int p = std::max(position(seq, 3), 0);
            return peaked(say[static_cast<size_t>(std::min<int>(p, say.size() - 1))], 60.0f);
        });
        auto o = options();
        o.wordTimestamps = words;
        const auto result = transcribe(model, 3.0, o);
        ASSERT_EQ(result.segments.size(), 1u);
        EXPECT_FLOAT_EQ(result.segments[0].start, 0.0f);
        EXPECT_LE(result.segments[0].end, 3.0f);
        EXPECT_EQ(result.segments[0].words.size(), words ? 2u : 0u);
        for (const auto& w : result.segments[0].words) {
            EXPECT_LE(w.start, w.end);
            EXPECT_LE(w.end, 3.0f);
        }
    }
}

TEST_F(Decoding, CancellationStopsBetweenWindows) {
    ScriptedModel model(id.vocab, [&](int, int, const std::vector<int>&) { return peaked(id.eot); });
    WhisperDecoder decoder(model, tokenizer, special);
    std::stop_source stop;
    stop.request_stop();
    const auto samples = audio(5.0);
    EXPECT_THROW(decoder.transcribe(samples, options(), stop.get_token()),
                 TranscriptionCancelled);
}

TEST(CompressionRatio, RepetitionCompressesWell) {
    std::string repeated;
    for (int i = 0; i < 50; ++i) repeated += " the";
    EXPECT_GT(WhisperDecoder::compressionRatio(repeated), 2.4f);
    EXPECT_LT(WhisperDecoder::compressionRatio(" The quick brown fox jumps over the lazy dog."), 2.4f);
    EXPECT_EQ(WhisperDecoder::compressionRatio(""), 0.0f);
}
