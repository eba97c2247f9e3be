// Reading a model: the configuration's settings and the errors of archives and configurations the
// engine cannot run.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "ParakeetTestSupport.h"
#include "platform/nemo/NemoArchive.h"
#include "platform/parakeet/ParakeetConfig.h"
#include "platform/parakeet/ParakeetNetwork.h"
#include "platform/parakeet/ParakeetRecognizer.h"
#include "platform/parakeet/ParakeetTensorLayout.h"
#include "support/TemporaryDirectory.h"

using namespace platform::parakeet;
using parakeet_test::fixture;

namespace {

// Reads the tiny-80 fixture's configuration text afresh on each call, so each case edits its own
// copy and no edit leaks into the next.
std::string tinyConfig() { return platform::nemo::NemoArchive::open(fixture("tiny-80.nemo")).configText(); }

// Replaces only the first occurrence of `from`. If `from` is absent, a non-fatal failure is
// recorded naming it and the text comes back unedited, so a stale case shows up as that failure
// and not only as a parse that unexpectedly succeeds.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(ParakeetConfig, ReadsTheSizesAndSettings) {
    const ParakeetConfig c = parseParakeetConfig(tinyConfig());
    EXPECT_EQ(c.dModel, 16);
    EXPECT_EQ(c.layers, 2);
    EXPECT_EQ(c.heads, 2);
    EXPECT_EQ(c.subsamplingChannels, 4);
    EXPECT_EQ(c.convKernel, 5);
    EXPECT_TRUE(c.xscaling);
    EXPECT_EQ(c.hopLength, 160);
    // The hop of 160 samples times the fixture's subsampling factor of 8 gives 1280 samples per
    // encoder frame; 0.08 s for those 1280 samples puts the rate at 16 000 samples per second.
    EXPECT_EQ(c.samplesPerEncoderFrame(), 1280);
    EXPECT_DOUBLE_EQ(c.secondsPerEncoderFrame(), 0.08);
    EXPECT_EQ(c.durations, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(c.maxSymbols, 10);
    // The blank takes the id just past the vocabulary; the joint's outputs are the vocabulary, the
    // blank and the five durations: vocabSize + 1 + 5 = vocabSize + 6.
    EXPECT_EQ(c.blank(), c.vocabSize);
    EXPECT_EQ(c.jointOutputs(), c.vocabSize + 6);
    EXPECT_TRUE(c.jointDropout);
    EXPECT_EQ(c.tokenizerMember, "00000001a1b2c3d4e5f60718293a4b5c_tokenizer.model");
    // Without subsampling_conv_channels the subsampling is as wide as the model.
    EXPECT_EQ(parseParakeetConfig(replaced(tinyConfig(), "subsampling_conv_channels: 4", "")).subsamplingChannels, 16);
}

// Each case edits one setting of an otherwise runnable configuration, so the throw can only come
// from that setting. The durations case leaves five durations against four extra outputs. The
// attention case turns the two -1 context sizes into a finite window.
TEST(ParakeetConfig, NetworksTheEngineDoesNotRunAreErrors) {
    const std::string base = tinyConfig();
    struct Case {
        const char* name;
        std::string from, to;
    } cases[] = {
        {"no width", "d_model: 16", ""},
        {"other subsampling", "subsampling: dw_striding", "subsampling: striding"},
        {"absolute positions", "self_attention_model: rel_pos", "self_attention_model: abs_pos"},
        {"limited attention context", "- -1\n  - -1", "- 70\n  - 13"},
        {"durations that the joint does not have", "num_extra_outputs: 5", "num_extra_outputs: 4"},
        {"other normalisation", "normalize: per_feature", "normalize: all_features"},
        {"a width as text", "d_model: 16", "d_model: wide"},
        {"subsampling not a power of two", "subsampling_factor: 8", "subsampling_factor: 6"},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(parseParakeetConfig(replaced(base, c.from, c.to)), RecognizerError) << c.name;
    }
    // Text that is not valid YAML, here an unclosed sequence, also surfaces as RecognizerError,
    // not as the YAML parser's own exception.
    EXPECT_THROW(parseParakeetConfig("[1, 2"), RecognizerError);
}

TEST(ParakeetLoading, DamagedOrMissingArchivesAreErrors) {
    kestu::testing::TemporaryDirectory dir;
    const std::string bytes = parakeet_test::readText(fixture("tiny-80.nemo"));
    {
        // Each stream is a temporary that is flushed and closed at the end of its statement, so
        // both files are complete before any load below.
        std::ofstream(dir / "cut.nemo", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        std::ofstream(dir / "text.nemo", std::ios::binary) << "not an archive";
    }
    // A truncated archive, a plain text file and a missing path all fail with the same error type,
    // so callers need only one catch.
    EXPECT_THROW(loadModelFile(dir / "cut.nemo"), RecognizerError);
    EXPECT_THROW(loadModelFile(dir / "text.nemo"), RecognizerError);
    EXPECT_THROW(loadModelFile(dir / "absent.nemo"), RecognizerError);
}

TEST(ParakeetLoading, ShortAndEmptyInputsGiveNoTokens) {
    Recognizer recognizer(Configuration{}, loadModelFile(fixture("tiny-80.nemo")));
    // Lengths from none up to 319 samples of a constant signal must give an empty token list, not
    // an error.
    for (size_t n : {0, 1, 200, 319}) {
        auto state = recognizer.makeDecoderState();
        std::vector<float> samples(n, 0.1f);
        EXPECT_TRUE(recognizer.transcribe(samples, *state).tokenTimings.empty()) << n;
    }
}

TEST(ParakeetLoading, EachTranscriptionWithAFreshStateGivesTheSameTokens) {
    Recognizer recognizer(Configuration{}, loadModelFile(fixture("tiny-80.nemo")));
    const auto audio = parakeet_test::speechLike(1.5, 1);
    // Two states from one recognizer: if decoding kept anything in the recognizer instead of the
    // state, the second transcription would differ from the first.
    auto first = recognizer.makeDecoderState();
    auto second = recognizer.makeDecoderState();
    const auto a = recognizer.transcribe(audio, *first);
    const auto b = recognizer.transcribe(audio, *second);
    ASSERT_EQ(a.tokenTimings.size(), b.tokenTimings.size());
    for (size_t i = 0; i < a.tokenTimings.size(); ++i) EXPECT_EQ(a.tokenTimings[i].tokenID, b.tokenTimings[i].tokenID);
}

// The validity check reads the shapes from the configuration alone; they must be exactly the
// tensors the network loads, or a valid-looking model would fail to load (or the reverse).
TEST(ParakeetTensorLayout, ListsEveryTensorTheNetworkLoadsWithItsShape) {
    for (const char* name : {"tiny-80.nemo", "tiny-128.nemo"}) {
        SCOPED_TRACE(name);
        const auto archive = platform::nemo::NemoArchive::open(fixture(name));
        const auto checkpoint = archive.checkpoint();
        const ParakeetConfig c = parseParakeetConfig(archive.configText());
        TensorShapes asked;
        std::mutex askedMutex;  // the encoder's layers ask from several threads at once
        // The lookup records the shape of every tensor the network asks for while building, then
        // loads it from the checkpoint. Building both halves therefore collects the full set of
        // requests, and the map keeps one entry per name.
        WeightLookup lookup{[&](const std::string& n) { return checkpoint.contains(n); },
                            [&](const std::string& n, const std::vector<int64_t>& shape) {
                                {
                                    std::lock_guard lock(askedMutex);
                                    asked[n] = shape;
                                }
                                return checkpoint.get(n, shape);
                            }};
        ParakeetEncoder encoder(c, lookup);
        ParakeetDecoder decoder(c, lookup);
        TensorShapes expected = expectedTensorShapes(archive.configText());
        // The front end's two buffers are read by the mel front end, not the network.
        for (const char* buffer : {"preprocessor.featurizer.fb", "preprocessor.featurizer.window"}) {
            EXPECT_EQ(checkpoint.info(buffer).shape, expected.at(buffer));
            expected.erase(buffer);
        }
        // Map equality fails on a tensor missing from either side and on any shape that differs.
        EXPECT_EQ(asked, expected);
    }
}
