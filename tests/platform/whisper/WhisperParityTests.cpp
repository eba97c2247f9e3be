// Parity of the engine with the PyTorch reference outputs written by generate_fixtures.py for two
// tiny random-weight models in the public checkpoint layout: "tiny" (80 mel bins, float32, one
// file) and "tiny-sharded-f16" (128 mel bins, float16, two shards with an index), and for the
// "scripted" model whose weights are built to say known words.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/inference/SafeTensors.h"
#include "platform/whisper/MelSpectrogram.h"
#include "platform/whisper/WhisperConfig.h"
#include "platform/whisper/WhisperModel.h"
#include "platform/inference/Kernels.h"
#include "platform/whisper/Fixtures.h"

namespace fs = std::filesystem;
using namespace platform::whisper;
using platform::inference::Tensor;
using platform::inference::WeightStore;

namespace {

// Returns the largest elementwise absolute difference over n floats, or 0 when n is not positive.
float maxAbsDiff(const float* a, const float* b, int64_t n) {
    float m = 0.0f;
    for (int64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// Parameterized by fixture folder name; SetUp opens that folder's reference.safetensors, loads the
// model and preprocessor config, and turns the reference "tokens" tensor into ints.
class Parity : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        folder = fixtureFolder(GetParam());
        reference = std::make_unique<WeightStore>(WeightStore::openFile(folder / "reference.safetensors"));
        model = WhisperModel::load(folder);
        preprocessor = PreprocessorConfig::load(folder / "preprocessor_config.json");
        Tensor t = reference->get("tokens");
        // The reference stores tokens as floats, and the cast truncates each one to its id.
        for (int64_t i = 0; i < t.size(); ++i) tokens.push_back(static_cast<int>(t[i]));
    }

    // The features of the reference audio, [melBins, frames].
    Tensor computeMel() const {
        Tensor audio = reference->get("audio");
        // The spectrogram is sized from the preprocessor config, and out is [melBins, frames].
        MelSpectrogram mel(preprocessor.featureSize, preprocessor.nFft, preprocessor.hopLength, preprocessor.samplingRate,
                           preprocessor.nSamples);
        Tensor out({mel.melBins(), mel.frames()});
        mel.compute(audio.data(), audio.size(), out.data());
        return out;
    }

    Tensor encode() {
        Tensor enc;
        // The temporary returned by computeMel lives until the end of this statement, so its data
        // pointer stays valid for the whole encode call.
        model->encode(computeMel().data(), enc);
        return enc;
    }

    fs::path folder;
    std::unique_ptr<WeightStore> reference;
    std::unique_ptr<WhisperModel> model;
    PreprocessorConfig preprocessor;
    std::vector<int> tokens;
};

}  // namespace

TEST_P(Parity, MelSpectrogramMatches) {
    const Tensor out = computeMel();
    // The engine pads to a full 3000-frame window.
    ASSERT_EQ(out.dim(1), 3000);
    Tensor expected = reference->get("mel");
    ASSERT_EQ(expected.dim(0), out.dim(0));
    const int64_t frames = expected.dim(1);  // the reference keeps the first frames only
    for (int64_t m = 0; m < out.dim(0); ++m) {
        // The rows have different strides, 3000 in out and frames in expected, so each mel bin row
        // is offset separately and only its first frames are compared.
        ASSERT_LE(maxAbsDiff(out.data() + m * out.dim(1), expected.data() + m * frames, frames), 1e-4f) << "mel bin " << m;
    }
}

TEST_P(Parity, EncoderOutputMatches) {
    Tensor enc = encode();
    Tensor expected = reference->get("encoder_out");
    ASSERT_EQ(enc.shape(), expected.shape());
    EXPECT_LE(maxAbsDiff(enc.data(), expected.data(), enc.size()), 1e-4f);
}

TEST_P(Parity, DecoderLogitsMatchInOnePassAndThroughTheCache) {
    // Decoding from the reference encoder output keeps encoder error out of the logit comparison.
    Tensor enc = reference->get("encoder_out");
    Tensor expected = reference->get("logits");
    const int64_t vocab = model->config().vocabSize;
    ASSERT_EQ(expected.dim(1), vocab);
    const int n = static_cast<int>(tokens.size());

    DecoderState state = model->newDecoderState();
    model->setEncoderOutput(state, enc);
    Tensor all({n, vocab});
    // Passing all n tokens in one call fills n rows of vocab logits.
    model->decode(state, tokens.data(), n, all.data());
    EXPECT_LE(maxAbsDiff(all.data(), expected.data(), all.size()), 1e-4f);

    // The start sequence in one call, then one token at a time through the cache.
    state.reset();
    Tensor stepped({n, vocab});
    // The first three tokens go in one call; each later token goes alone and writes its row at
    // offset i * vocab, so the cache must carry positions forward.
    model->decode(state, tokens.data(), 3, stepped.data());
    for (int i = 3; i < n; ++i) model->decode(state, tokens.data() + i, 1, stepped.data() + i * vocab);
    EXPECT_EQ(state.length(), n);
    EXPECT_LE(maxAbsDiff(stepped.data(), expected.data(), stepped.size()), 1e-4f);
    // Stepped logits must also match the reference's own cached decoding.
    EXPECT_LE(maxAbsDiff(stepped.data(), reference->get("logits_cached").data(), stepped.size()), 1e-4f);
}

TEST_P(Parity, CrossAttentionWeightsMatch) {
    Tensor enc = reference->get("encoder_out");
    // Asking for every layer and head in layer-major order makes record index i line up with
    // reference offset i * n * sources.
    Tensor expected = reference->get("cross_attention");  // [layers, heads, tokens, sources]
    const int layers = static_cast<int>(expected.dim(0)), heads = static_cast<int>(expected.dim(1));
    const int64_t n = expected.dim(2), sources = expected.dim(3);
    CrossAttentionRecord record;
    for (int l = 0; l < layers; ++l) {
        for (int h = 0; h < heads; ++h) {
            record.heads.emplace_back(l, h);
            record.scores.emplace_back(std::vector<int64_t>{n, sources});
        }
    }
    DecoderState state = model->newDecoderState();
    model->setEncoderOutput(state, enc);
    // Two calls, so that recording continues at the right rows.
    model->decode(state, tokens.data(), 4, nullptr, &record);
    model->decode(state, tokens.data() + 4, static_cast<int>(n - 4), nullptr, &record);
    for (size_t i = 0; i < record.heads.size(); ++i) {
        Tensor& scores = record.scores[i];
        // The recorded scores are raw, so each row gets a softmax before being compared with the
        // reference probabilities.
        platform::inference::softmaxRows(scores.data(), n, sources, sources);
        const float* want = expected.data() + static_cast<int64_t>(i) * n * sources;
        EXPECT_LE(maxAbsDiff(scores.data(), want, n * sources), 1e-5f) << "layer " << record.heads[i].first << " head "
                                                                      << record.heads[i].second;
    }
}

// gtest needs parameter names made of letters, digits and underscores, so the hyphenated folder
// name maps to "sharded_float16".
INSTANTIATE_TEST_SUITE_P(TinyModels, Parity, ::testing::Values("tiny", "tiny-sharded-f16", "scripted"), [](const auto& info) {
    if (info.param == "scripted") return std::string("scripted");
    return info.param == "tiny" ? std::string("float32") : std::string("sharded_float16");
});
