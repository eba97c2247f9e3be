// The encoder with its products in 8 bits against the float32 encoder: the encoder output on the
// fixtures and on a random encoder as wide as v3's, the joint's decisions on the fixtures, and
// loading from the 8-bit file (made again when it is absent, damaged or stale, never used as it is).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "ParakeetTestSupport.h"
#include "platform/inference/QuantisedProduct.h"
#include "platform/inference/SafeTensors.h"
#include "platform/nemo/NemoArchive.h"
#include "platform/parakeet/ParakeetEncoderFile.h"
#include "platform/parakeet/ParakeetModel.h"
#include "platform/parakeet/ParakeetRecognizer.h"
#include "platform/parakeet/ParakeetTensorLayout.h"
#include "support/FileChanges.h"
#include "support/TemporaryDirectory.h"

using namespace platform::parakeet;
using platform::inference::Tensor;
using parakeet_test::fixture;
using kestu::testing::TemporaryDirectory;
namespace fs = std::filesystem;
namespace inf = platform::inference;

namespace {

#define SKIP_WITHOUT_PRODUCTS()                                                                               \
    if (!inf::quantisedProductsAvailable())                                                                   \
    GTEST_SKIP() << "8-bit products cannot run here: " << inf::quantisedProductsUnavailableReason()

// sqrt(sum (a - b)^2 / sum b^2)
double relativeRms(const Tensor& a, const Tensor& b) {
    double e = 0, v = 0;
    for (int64_t i = 0; i < b.size(); ++i) {
        e += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
        v += static_cast<double>(b[i]) * b[i];
    }
    return std::sqrt(e / v);
}

std::vector<int> tokenIds(const RecognitionResult& r) {
    std::vector<int> ids;
    for (const TokenTiming& t : r.tokenTimings) ids.push_back(t.tokenID);
    return ids;
}

std::vector<int> transcribeIds(const std::shared_ptr<const LoadedModel>& model, const std::vector<float>& audio) {
    Recognizer recognizer(Configuration{}, model);
    auto state = recognizer.makeDecoderState();
    return tokenIds(recognizer.transcribe(audio, *state));
}

class Int8Parity : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRODUCTS();
        float32 = loadModelFile(fixture(GetParam() + ".nemo"));
        int8 = loadModelFile(fixture(GetParam() + ".nemo"), dir / "encoder-int8");
    }
    TemporaryDirectory dir;
    std::shared_ptr<const LoadedModel> float32, int8;
};

}  // namespace

TEST_P(Int8Parity, TheEncoderStaysWithinTwoPercentAloneAndInABatch) {
    ASSERT_TRUE(int8->encoder->quantised());
    ASSERT_FALSE(float32->encoder->quantised());
    const auto reference = inf::WeightStore::openFile(fixture(GetParam() + ".reference.safetensors"));
    const Tensor mel = reference.get("mel");
    const int frames = static_cast<int>(mel.dim(1));
    EncoderWorkspace work;
    std::vector<Tensor> a, b;
    float32->encoder->encode({mel.data()}, {frames}, a, work);
    int8->encoder->encode({mel.data()}, {frames}, b, work);
    ASSERT_EQ(a[0].shape(), b[0].shape());
    EXPECT_LE(relativeRms(b[0], a[0]), 0.02);

    // Each row is quantised on its own and its products are exact integers: beside a shorter input
    // in a batch, the output is the same to the bit.
    Tensor shorter({mel.dim(0), frames / 2});
    for (int64_t m = 0; m < mel.dim(0); ++m)
        std::copy_n(mel.data() + m * frames, frames / 2, shorter.data() + m * (frames / 2));
    std::vector<Tensor> batch;
    int8->encoder->encode({shorter.data(), mel.data()}, {frames / 2, frames}, batch, work);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(std::vector<float>(batch[1].data(), batch[1].data() + batch[1].size()),
              std::vector<float>(b[0].data(), b[0].data() + b[0].size()));
}

// A batch of more encoder frames than the feed-forward's hidden rows are made for at once (over a
// thousand, about 80 s at eight-fold subsampling) is made in blocks of rows, which split a long input
// at other rows when a shorter one comes before it. Each row's output depends on that row alone: the
// long input's output is the same to the bit either way, and so is the short one's beside it and alone.
TEST_P(Int8Parity, InputsInABatchLongerThanOneBlockKeepTheirOutputsToTheBit) {
    const Tensor longMel = int8->frontEnd->features(parakeet_test::speechLike(130.0, 4));
    const Tensor shortMel = int8->frontEnd->features(parakeet_test::speechLike(20.0, 5));
    const int longFrames = static_cast<int>(longMel.dim(1)), shortFrames = static_cast<int>(shortMel.dim(1));
    ASSERT_GT(int8->config.encoderFrames(longFrames), 1024) << "the long input must take more than one block";
    EncoderWorkspace work;
    std::vector<Tensor> longAlone, shortAlone, batch;
    int8->encoder->encode({longMel.data()}, {longFrames}, longAlone, work);
    int8->encoder->encode({shortMel.data()}, {shortFrames}, shortAlone, work);
    int8->encoder->encode({shortMel.data(), longMel.data()}, {shortFrames, longFrames}, batch, work);
    ASSERT_EQ(batch.size(), 2u);
    const auto values = [](const Tensor& t) { return std::vector<float>(t.data(), t.data() + t.size()); };
    EXPECT_EQ(values(batch[1]), values(longAlone[0]));
    EXPECT_EQ(values(batch[0]), values(shortAlone[0]));
}

// Along the greedy decoding of speech-like inputs, the joint's outputs with the 8-bit encoder stay
// within 0.15 of float32's at every step until the two decodings first part, so that they part only
// at a decision that float32 itself makes by less than 0.3: a near-tie, which any change of
// arithmetic may turn. (These tiny random models make many near-ties, down to 0.0003 apart, so
// their token sequences agree with float32's only up to the first of them.)
TEST_P(Int8Parity, TheJointOutputsStayCloseAndOnlyNearTiesTurn) {
    const ParakeetConfig& c = float32->config;
    const int tokens = c.blank() + 1;
    const int64_t outs = c.jointOutputs();
    // The arg max of l[first, last) and by how much it beats the next.
    const auto decide = [](const float* l, int first, int last) {
        int best = first;
        for (int i = first; i < last; ++i)
            if (l[i] > l[best]) best = i;
        float margin = std::numeric_limits<float>::infinity();
        for (int i = first; i < last; ++i)
            if (i != best) margin = std::min(margin, l[best] - l[i]);
        return std::pair{best, margin};
    };
    for (const double seconds : {1.5, 3.0, 10.0, 29.0}) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(::testing::Message() << seconds << " s, seed " << seed);
            const Tensor mel = float32->frontEnd->features(parakeet_test::speechLike(seconds, seed));
            std::vector<float> logits[2];
            for (int m = 0; m < 2; ++m) {
                const LoadedModel& model = m ? *int8 : *float32;
                EncoderWorkspace work;
                std::vector<Tensor> out;
                model.encoder->encode({mel.data()}, {static_cast<int>(mel.dim(1))}, out, work);
                Tensor f({out[0].dim(0), c.jointHidden});
                model.decoder->projectEncoder(out[0].data(), out[0].dim(0), f.data());
                TdtState state = model.decoder->initialState();
                model.decoder->greedy(f.data(), 0, f.dim(0), state, &logits[m]);
            }
            const size_t steps = std::min(logits[0].size(), logits[1].size()) / static_cast<size_t>(outs);
            for (size_t step = 0; step < steps; ++step) {
                const float* a = logits[0].data() + step * outs;
                const float* b = logits[1].data() + step * outs;
                for (int64_t i = 0; i < outs; ++i) ASSERT_NEAR(a[i], b[i], 0.15f) << "step " << step << ", output " << i;
                const auto [tokenA, tokenMargin] = decide(a, 0, tokens);
                const auto [durationA, durationMargin] = decide(a, tokens, static_cast<int>(outs));
                if (tokenA != decide(b, 0, tokens).first) {
                    EXPECT_LT(tokenMargin, 0.3f) << "step " << step;
                    break;
                }
                if (durationA != decide(b, tokens, static_cast<int>(outs)).first) {
                    EXPECT_LT(durationMargin, 0.3f) << "step " << step;
                    break;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TinyModels, Int8Parity, ::testing::Values("tiny-80", "tiny-128", "tiny-blank"),
                         [](const auto& info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Two layers as wide as v3's (1024 wide, 4096 in the feed-forward modules, 8 heads, kernel 9, 256
// subsampling channels, no biases) with random weights scaled as trained ones are, on 30 s of
// speech-like input: the encoder output within 2 % of float32's.
TEST(Int8Encoder, AtTheWidthOfV3StaysWithinTwoPercent) {
    SKIP_WITHOUT_PRODUCTS();
    const auto tiny = loadModelFile(fixture("tiny-128.nemo"));
    std::string text = platform::nemo::NemoArchive::open(fixture("tiny-128.nemo")).configText();
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"d_model: 16", "d_model: 1024"},
             {"n_heads: 2", "n_heads: 8"},
             {"subsampling_factor: 4", "subsampling_factor: 8"},
             {"subsampling_conv_channels: 4", "subsampling_conv_channels: 256"},
             {"ff_expansion_factor: 2", "ff_expansion_factor: 4"},
             {"conv_kernel_size: 5", "conv_kernel_size: 9"}}) {
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
    const ParakeetConfig c = parseParakeetConfig(text);
    ASSERT_EQ(c.dModel, 1024);
    std::map<std::string, Tensor> weights;
    uint64_t state = 12345;
    const auto normal = [&] {  // about N(0, 1): a sum of four uniforms
        double sum = 0;
        for (int i = 0; i < 4; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            sum += static_cast<double>(state >> 11) / 9007199254740992.0;
        }
        return static_cast<float>((sum - 2.0) * std::sqrt(3.0));
    };
    for (const auto& [name, shape] : expectedTensorShapes(text)) {
        if (!name.starts_with("encoder.")) continue;
        Tensor t(shape);
        const int64_t fanIn = shape.size() > 1 ? t.size() / shape[0] : t.size();
        for (int64_t i = 0; i < t.size(); ++i) {
            if (name.ends_with("running_var")) t[i] = 0.5f + 0.5f * std::fabs(normal());
            else if (name.find("norm") != std::string::npos && name.ends_with("weight")) t[i] = 1.0f + 0.1f * normal();
            else if (name.ends_with("bias") || name.find("pos_bias") != std::string::npos || name.ends_with("running_mean"))
                t[i] = 0.1f * normal();
            else t[i] = normal() / std::sqrt(static_cast<float>(fanIn));
        }
        weights.emplace(name, std::move(t));
    }
    WeightLookup lookup{[&](const std::string& n) { return weights.count(n) != 0; },
                        [&](const std::string& n, const std::vector<int64_t>& shape) {
                            EXPECT_EQ(weights.at(n).shape(), shape) << n;
                            return Tensor::view(shape, weights.at(n).data(), nullptr);
                        },
                        {}};
    const ParakeetEncoder float32(c, lookup);
    lookup.quantised = [&](const std::string& n, const std::vector<int64_t>& shape) -> std::optional<inf::QuantisedMatrix> {
        if (!isQuantisedEncoderWeight(n)) return std::nullopt;
        return inf::QuantisedMatrix::quantise(weights.at(n).data(), shape[0], weights.at(n).size() / shape[0]);
    };
    const ParakeetEncoder int8(c, lookup);
    ASSERT_TRUE(int8.quantised());

    const Tensor mel = tiny->frontEnd->features(parakeet_test::speechLike(30.0, 4));
    EncoderWorkspace work;
    std::vector<Tensor> a, b;
    float32.encode({mel.data()}, {static_cast<int>(mel.dim(1))}, a, work);
    int8.encode({mel.data()}, {static_cast<int>(mel.dim(1))}, b, work);
    ASSERT_EQ(a[0].shape(), (std::vector<int64_t>{375, 1024}));
    const double error = relativeRms(b[0], a[0]);
    EXPECT_LE(error, 0.02);
    std::printf("relative RMS error of the 8-bit encoder at v3's width (2 layers): %.4f\n", error);
}

TEST(Int8Loading, BuildsTheEncoderFromTheFileAndMakesABadOneAgain) {
    SKIP_WITHOUT_PRODUCTS();
    TemporaryDirectory dir;
    const fs::path archive = dir / "model.nemo", encoder = dir / "model.encoder-int8";
    fs::copy_file(fixture("tiny-80.nemo"), archive);
    testing::internal::CaptureStderr();
    auto model = loadModelFile(archive, encoder);  // absent: made first
    EXPECT_NE(testing::internal::GetCapturedStderr().find("making the 8-bit encoder"), std::string::npos);
    ASSERT_TRUE(fs::exists(encoder));
    EXPECT_TRUE(model->encoder->quantised());
    const std::string made = parakeet_test::readText(encoder);
    const auto audio = parakeet_test::speechLike(1.5, 1);
    const std::vector<int> tokens = transcribeIds(model, audio);

    // Loaded from the file alone: a file of garbage of the same size in its place is not used.
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"damaged", [&] {
             std::string bytes = made;
             bytes[bytes.size() / 3] ^= 1;
             std::ofstream(encoder, std::ios::binary) << bytes;
         }},
        {"cut", [&] { fs::resize_file(encoder, 1000); }},
        {"of another archive", [&] {
             TemporaryDirectory other;
             writeEncoderFile(fixture("tiny-128.nemo"), other / "e");
             fs::copy_file(other / "e", encoder, fs::copy_options::overwrite_existing);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        testing::internal::CaptureStderr();
        model = loadModelFile(archive, encoder);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("making the 8-bit encoder again"), std::string::npos);
        EXPECT_EQ(parakeet_test::readText(encoder), made);
        EXPECT_EQ(transcribeIds(model, audio), tokens);
    }
    // A good file is used as it is.
    const auto stamp = fs::last_write_time(encoder);
    testing::internal::CaptureStderr();
    loadModelFile(archive, encoder);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fs::last_write_time(encoder), stamp);
}

// Run as its own test with DNNL_MAX_CPU_ISA=AVX2 (see CMakeLists.txt), which makes oneDNN behave as
// on a processor without VNNI.
TEST(Int8Fallback, WithoutTheInstructionsTheEncoderRunsInFloat32AndSaysSo) {
    if (!std::getenv("DNNL_MAX_CPU_ISA")) GTEST_SKIP() << "runs under DNNL_MAX_CPU_ISA=AVX2, as its own test";
    ASSERT_FALSE(inf::quantisedProductsAvailable());
    EXPECT_NE(inf::quantisedProductsUnavailableReason().find("VNNI"), std::string::npos);
    TemporaryDirectory dir;
    testing::internal::CaptureStderr();
    const auto model = loadModelFile(fixture("tiny-80.nemo"), dir / "encoder-int8");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the encoder runs in float32"), std::string::npos) << log;
    EXPECT_FALSE(model->encoder->quantised());
    const auto audio = parakeet_test::speechLike(1.5, 1);
    EXPECT_EQ(transcribeIds(model, audio), transcribeIds(loadModelFile(fixture("tiny-80.nemo")), audio));
    // The 8-bit file can still be made (downloads make it whatever the processor).
    writeEncoderFile(fixture("tiny-80.nemo"), dir / "made");
    EXPECT_NO_THROW(openEncoderFile(dir / "made", fixture("tiny-80.nemo"),
                                    platform::nemo::NemoArchive::open(fixture("tiny-80.nemo")).configText()));
}

// The archive is cut or overwritten in place (a copy over it) while its 8-bit encoder is made: the
// making fails as for a damaged archive, leaving no file behind, and the process goes on.
TEST(Int8Loading, AnArchiveChangedWhileItsEncoderIsMadeFailsTheMakingAndNothingElse) {
    const std::string original = parakeet_test::readText(fixture("tiny-80.nemo"));
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"cut", [](const fs::path& archive) { fs::resize_file(archive, 4096); }},
        {"overwritten by a shorter file",
         [](const fs::path& archive) {
             std::ofstream(archive, std::ios::binary | std::ios::trunc) << std::string(10000, 'x');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory dir;
        const fs::path archive = dir / "model.nemo", encoder = dir / "encoder-int8";
        std::ofstream(archive, std::ios::binary) << original;
        bool changed = false;
        try {
            // Once the conversion has begun writing, the tensors still to come lie past the new end.
            writeEncoderFile(archive, encoder, [&](double f) {
                if (f > 0.3 && !changed) {
                    changed = true;
                    c.change(archive);
                }
            });
            ADD_FAILURE() << "an encoder was made from a changed archive";
        } catch (const RecognizerError& e) {
            EXPECT_NE(std::string(e.what()).find("changed while"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(changed);
        // Only the (changed) archive is left.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<fs::path>{"model.nemo"});
    }
}

// A loaded model's weights are its own: its archive (and 8-bit encoder) cut, emptied or written over
// in place between two transcriptions changes neither the process nor the tokens.
TEST(ModelInUse, FilesCutOrWrittenOverBetweenTranscriptionsChangeNothing) {
    const std::string original = parakeet_test::readText(fixture("tiny-80.nemo"));
    const auto audio = parakeet_test::speechLike(1.5, 1);
    const std::vector<kestu::testing::FileChange> cases = kestu::testing::changesOfAFileInUse();
    for (const bool eightBits : {false, true}) {
        if (eightBits && !inf::quantisedProductsAvailable()) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (eightBits ? ", 8-bit encoder" : ", float32"));
            TemporaryDirectory dir;
            const fs::path archive = dir / "model.nemo", encoder = dir / "encoder-int8";
            std::ofstream(archive, std::ios::binary) << original;
            std::shared_ptr<const LoadedModel> model = eightBits ? loadModelFile(archive, encoder) : loadModelFile(archive);
            const std::vector<int> before = transcribeIds(model, audio);
            ASSERT_FALSE(before.empty());
            c.apply(archive);
            if (eightBits) c.apply(encoder);
            EXPECT_EQ(transcribeIds(model, audio), before);
        }
    }
}
