// The model files: tokenizer.json decoding, the three configuration files, and which files make
// a model folder complete.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/inference/Blas.h"
#include "platform/whisper/Fixtures.h"
#include "platform/whisper/WhisperConfig.h"
#include "platform/whisper/WhisperRecognizer.h"
#include "platform/whisper/WhisperTokenizer.h"
#include "support/TemporaryDirectory.h"

using namespace platform::whisper;
using kestu::testing::TemporaryDirectory;
namespace fs = std::filesystem;

// The tiny fixture's tokenizer decodes byte-level ids to text, so the two tokens 0xC3 0xA9 join
// into "é", while the lone lead byte 0xC3 is incomplete and becomes U+FFFD.
TEST(Tokenizer, DecodesByteLevelTokensAndAddedTokens) {
    const auto tok = WhisperTokenizer::load(fixtureFolder("tiny") / "tokenizer.json");
    EXPECT_EQ(tok.decode({258, 263, 273}), " the world sat");
    EXPECT_EQ(tok.decode({0xC3, 0xA9}), "\u00e9");
    EXPECT_EQ(tok.decode({0xC3}), "\ufffd");  // half a character
    EXPECT_EQ(tok.decode({275, 258}), "<|startoftranscript|> the");
    // The predicate removes every token it returns true for: 275 satisfies t >= 274 and is
    // dropped, which leaves " the".
    EXPECT_EQ(tok.decode({275, 258}, [](int t) { return t >= 274; }), " the");
    EXPECT_EQ(tok.addedTokenId("<|en|>"), 276);
    EXPECT_FALSE(tok.addedTokenId("<|xx|>").has_value());
    // Ids 274 and 276 are added tokens and 258 is an ordinary vocabulary entry.
    EXPECT_TRUE(tok.isAdded(274));
    EXPECT_FALSE(tok.isAdded(258));
    // An id far beyond the table yields empty bytes rather than throwing.
    EXPECT_EQ(tok.tokenBytes(100000), "");
}

// repairUtf8 puts U+FFFD in place of invalid input; a truncated three-byte sequence gets one mark,
// while each stray byte and each byte of an encoded surrogate gets its own.
TEST(Tokenizer, RepairsInvalidUtf8LikeTheReference) {
    EXPECT_EQ(WhisperTokenizer::repairUtf8("a\xE4\xBD" "b"), "a\ufffd" "b");      // truncated sequence: one mark
    EXPECT_EQ(WhisperTokenizer::repairUtf8("\xFF\xFE"), "\ufffd\ufffd");          // two invalid bytes
    EXPECT_EQ(WhisperTokenizer::repairUtf8("\xED\xA0\x80"), "\ufffd\ufffd\ufffd");  // a surrogate
}

// parse throws WhisperModelError when model.vocab is missing, when the text is not JSON, and when
// a vocabulary key has a character outside the byte-level alphabet.
TEST(Tokenizer, RefusesFilesWithoutAVocabulary) {
    EXPECT_THROW(WhisperTokenizer::parse("{}"), WhisperModelError);
    EXPECT_THROW(WhisperTokenizer::parse("not json"), WhisperModelError);
    EXPECT_THROW(WhisperTokenizer::parse(R"({"model":{"vocab":{"\u4e00":0}}})"), WhisperModelError);  // outside the byte alphabet
}

// Damaged files found by fuzzing, each with the reason it is refused for.
TEST(Tokenizer, RefusesDamagedFilesWithTheirReason) {
    // Each case pairs a damaged document with the exact text that error.what() must return.
    const struct {
        const char* json;
        const char* reason;
    } cases[] = {
        // An id far beyond the entries once sized the token table at 320 MB.
        {R"({"model":{"vocab":{"a":9999999}}})", "tokenizer.json: token id out of range"},
        {R"({"model":{"vocab":{"a":0}},"added_tokens":[{"id":2,"content":"<|x|>"}]})", "tokenizer.json: token id out of range"},
        {R"({"model":{"vocab":{"a":-1}}})", "tokenizer.json: token id out of range"},
    };
    // parse must throw; reaching ADD_FAILURE means the input was accepted, and an exception of any
    // other type escapes the catch and fails the test.
    for (const auto& c : cases) {
        try {
            WhisperTokenizer::parse(c.json);
            ADD_FAILURE() << c.json << " was accepted";
        } catch (const WhisperModelError& error) {
            EXPECT_STREQ(error.what(), c.reason) << c.json;
        }
    }
    // Dense ids with the added tokens following the vocabulary are read.
    const auto tok = WhisperTokenizer::parse(R"({"model":{"vocab":{"a":0,"b":1}},"added_tokens":[{"id":2,"content":"<|x|>"}]})");
    // The size counts vocabulary and added tokens together: ids 0 and 1 plus added id 2 give 3.
    EXPECT_EQ(tok.size(), 3);
    EXPECT_EQ(tok.addedTokenId("<|x|>"), 2);
}

// Found by fuzzing: chunk_length times the sampling rate overflowed (undefined behaviour), and the
// window, frame and FFT sizes went on to size the front end's buffers unbounded.
TEST(Config, RefusesPreprocessorSizesOutOfRangeWithTheirReason) {
    // chunk_length 480000 times 16000 exceeds a 32-bit int, and chunk_length 601 or n_samples
    // 9600001 passes the largest accepted sample count.
    const struct {
        const char* json;
        const char* reason;
    } cases[] = {
        {R"({"feature_size": 80, "sampling_rate": 16000, "chunk_length": 480000})",
         "preprocessor_config.json: \"chunk_length\" is out of range"},
        {R"({"feature_size": 80, "chunk_length": 601})", "preprocessor_config.json: \"chunk_length\" is out of range"},
        {R"({"feature_size": 80, "n_samples": 9600001})", "preprocessor_config.json: \"n_samples\" is out of range"},
        {R"({"feature_size": 80, "n_fft": 16001})", "preprocessor_config.json: \"n_fft\" is out of range"},
        {R"({"feature_size": 80, "hop_length": 1000000000})", "preprocessor_config.json: \"hop_length\" is out of range"},
    };
    // Only WhisperModelError is caught, and its message must match exactly.
    for (const auto& c : cases) {
        try {
            PreprocessorConfig::parse(c.json);
            ADD_FAILURE() << c.json << " was accepted";
        } catch (const WhisperModelError& error) {
            EXPECT_STREQ(error.what(), c.reason) << c.json;
        }
    }
    // sampling_rate defaults to 16000 here, so 600 × 16000 = 9,600,000, which is exactly the
    // n_samples limit that the 9600001 case exceeds.
    EXPECT_EQ(PreprocessorConfig::parse(R"({"feature_size": 80, "chunk_length": 600})").nSamples, 9600000);
}

// These values come from the tiny-sharded-f16 files, whose 128 mel bins differ from the tiny
// model's 80.
TEST(Config, ReadsSizesAndSpecialTokensFromTheFiles) {
    const auto folder = fixtureFolder("tiny-sharded-f16");
    const auto c = WhisperConfig::load(folder / "config.json");
    EXPECT_EQ(c.numMelBins, 128);
    EXPECT_EQ(c.dModel, 64);
    EXPECT_EQ(c.vocabSize, 1788);
    const auto g = GenerationConfig::load(folder / "generation_config.json");
    // Alignment head pairs must come back in file order, since the vector comparison is
    // order-sensitive.
    EXPECT_EQ(g.alignmentHeads, (std::vector<std::pair<int, int>>{{1, 0}, {1, 2}, {0, 3}}));
    EXPECT_EQ(g.languages.size(), 5u);
    // languages maps a language code to its token id.
    EXPECT_EQ(g.languages.at("yue"), 280);
    EXPECT_EQ(g.transcribe, 282);
    const auto p = PreprocessorConfig::load(folder / "preprocessor_config.json");
    EXPECT_EQ(p.featureSize, 128);
    EXPECT_EQ(p.nbMaxFrames, 3000);
}

TEST(Config, RefusesIncompleteOrUnsupportedConfigurations) {
    EXPECT_THROW(WhisperConfig::parse(R"({"vocab_size": 10})"), WhisperModelError);
    EXPECT_THROW(WhisperConfig::parse("[]"), WhisperModelError);
    // Tiny's valid config serves as a base, so each refusal below comes from a single changed
    // field.
    std::string text = readTextFile(fixtureFolder("tiny") / "config.json");
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        // from must occur in the text; if find returns npos, replace throws std::out_of_range
        // instead of producing a variant.
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // An activation other than "gelu" is refused.
    EXPECT_THROW(WhisperConfig::parse(replaced("\"gelu\"", "\"relu\"")), WhisperModelError);
    // The head count is changed from 4 to 5, and the result must be refused.
    EXPECT_THROW(WhisperConfig::parse(replaced("\"encoder_attention_heads\": 4", "\"encoder_attention_heads\": 5")), WhisperModelError);
    // A generation config with only decoder_start_token_id is refused.
    EXPECT_THROW(GenerationConfig::parse(R"({"decoder_start_token_id": 1})"), WhisperModelError);
    // A sampling rate of 8000 is refused.
    EXPECT_THROW(PreprocessorConfig::parse(R"({"feature_size": 80, "sampling_rate": 8000})"), WhisperModelError);
}

// The three configuration files alone are not enough; weights count either as one
// model.safetensors or as an index whose weight_map names shards that all exist, and
// tokenizer.json is never created here.
TEST(ModelFolder, ComponentsAreCheckedInOrderWithBothWeightForms) {
    TemporaryDirectory dir;
    // touch creates or truncates a file in the temporary folder and writes "{}" unless other
    // content is given; the ofstream temporary closes at the end of the statement.
    const auto touch = [&](const std::string& name, const std::string& content = "{}") { std::ofstream(dir.path() / name) << content; };
    EXPECT_FALSE(hasModelComponents(dir.path()));
    touch("config.json");
    touch("generation_config.json");
    touch("preprocessor_config.json");
    EXPECT_FALSE(hasModelComponents(dir.path()));
    // The index names two shards, so one shard on disk is still incomplete.
    touch("model.safetensors.index.json", R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})");
    touch("model-00001-of-00002.safetensors");
    EXPECT_FALSE(hasModelComponents(dir.path()));  // a shard is missing
    touch("model-00002-of-00002.safetensors");
    EXPECT_TRUE(hasModelComponents(dir.path()));
    // After the index is gone, a single model.safetensors alone satisfies the weights requirement.
    fs::remove(dir.path() / "model.safetensors.index.json");
    touch("model.safetensors");
    EXPECT_TRUE(hasModelComponents(dir.path()));
    // Removing any one configuration file makes the folder incomplete again.
    fs::remove(dir.path() / "generation_config.json");
    EXPECT_FALSE(hasModelComponents(dir.path()));
    EXPECT_TRUE(hasModelComponents(fixtureFolder("tiny")));
    EXPECT_TRUE(hasModelComponents(fixtureFolder("tiny-sharded-f16")));
}

// The tiny model has random weights, so only the result's structure is checked: a detected
// language, ordered segment bounds, and word times that are ordered and not negative.
TEST(Recognizer, TranscribesWithTheTinyModelEndToEnd) {
    platform::inference::setComputeThreads(2);  // ctest runs many tests at once
    WhisperRecognizer recognizer(fixtureFolder("tiny"));
    std::vector<float> samples(16000 * 8);
    // A step of 0.2 rad per sample at 16000 samples per second is a tone of about 509 Hz, lasting
    // 8 s.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.2f);
    DecodingOptions o;
    o.detectLanguage = true;
    o.wordTimestamps = true;
    o.temperatureFallbackCount = 1;
    o.sampleLength = 40;
    const auto results = recognizer.transcribe(samples, o);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].language.empty());
    for (const auto& s : results[0].segments) {
        EXPECT_LE(s.start, s.end);
        for (const auto& w : s.words) {
            EXPECT_LE(w.start, w.end);
            EXPECT_GE(w.start, 0.0f);
        }
    }
}

// Loading an empty folder throws, and loading one with every configuration file and the tokenizer
// but no weights still throws.
TEST(Recognizer, LoadingAnIncompleteFolderFails) {
    TemporaryDirectory dir;
    EXPECT_ANY_THROW(WhisperRecognizer{dir.path()});
    for (const char* f : {"config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json"}) {
        fs::copy_file(fixtureFolder("tiny") / f, dir.path() / f);
    }
    EXPECT_ANY_THROW(WhisperRecognizer{dir.path()});  // no weights
}
