#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <fstream>
#include <iostream>
#include <utility>

#include "platform/diarizer/ConvNetworks.h"
#include "platform/diarizer/DiarizationScoring.h"
#include "platform/inference/SafeTensors.h"
#include "platform/nemo/NemoArchive.h"
#include "platform/parakeet/ParakeetTestSupport.h"
#include "support/TarArchive.h"
#include "support/TemporaryDirectory.h"

namespace platform::diarizer {
namespace {

using inference::Tensor;
using inference::WeightStore;
using parakeet_test::speechLike;

std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures" / name;
}

float maxDifference(const float* a, const float* b, int64_t n) {
    float worst = 0;
    for (int64_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// `reference` is [channels, frames] (PyTorch's layout); `ours` is [frames, channels].
float maxDifferenceTransposed(const Tensor& reference, const std::vector<float>& ours) {
    const int64_t channels = reference.dim(0), frames = reference.dim(1);
    EXPECT_EQ(static_cast<int64_t>(ours.size()), channels * frames);
    float worst = 0;
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t f = 0; f < frames; ++f)
            worst = std::max(worst, std::fabs(reference[c * frames + f] - ours[static_cast<size_t>(f * channels + c)]));
    return worst;
}

TEST(NetworkParityTests, FrameVadMatchesTheReference) {
    const auto vad = FrameVadNetwork::loadArchive(fixture("tiny-vad.nemo"));
    const WeightStore ref = WeightStore::openFile(fixture("tiny-vad.reference.safetensors"));
    const std::vector<float> audio = speechLike(3.0, 5);
    EXPECT_DOUBLE_EQ(vad->frameSeconds(), 0.02);

    const Tensor mel = vad->features(audio);
    const Tensor refMel = ref.get("mel");
    ASSERT_EQ(mel.shape(), refMel.shape());
    EXPECT_LE(maxDifference(mel.data(), refMel.data(), mel.size()), 2e-4f);

    int64_t frames = 0;
    const std::vector<float> encoded = vad->encode(mel, frames);
    const Tensor refEncoded = ref.get("encoder");
    ASSERT_EQ(frames, refEncoded.dim(1));
    EXPECT_LE(maxDifferenceTransposed(refEncoded, encoded), 1e-4f);

    // One pass, and chunks far smaller than the input (the mel is cut into chunks too): the same
    // probabilities, with the mel as it is and normalised over the whole recording.
    for (const auto& [archive, name] : {std::pair{"tiny-vad.nemo", "probabilities"},
                                        std::pair{"tiny-vad-normalised.nemo", "normalisedProbabilities"}}) {
        const auto net = FrameVadNetwork::loadArchive(fixture(archive));
        const Tensor refProbabilities = ref.get(name);
        for (int64_t chunk : {100000, 7, 1}) {
            SCOPED_TRACE(std::string(archive) + ", chunk " + std::to_string(chunk));
            const std::vector<float> p = net->probabilities(audio, chunk);
            ASSERT_EQ(static_cast<int64_t>(p.size()), refProbabilities.size());
            EXPECT_LE(maxDifference(p.data(), refProbabilities.data(), refProbabilities.size()), 1e-4f);
        }
    }
    EXPECT_TRUE(vad->probabilities(std::vector<float>(100, 0.0f)).empty());
}

TEST(NetworkParityTests, FrameVadInChunksEqualsOnePass) {
    // A longer recording whose length is not a whole number of frames; chunks of an odd count of
    // output frames and of several thousand input frames against one pass.
    std::vector<float> audio = speechLike(47.3, 12);
    audio.resize(audio.size() + 77, 0.01f);
    for (const char* archive : {"tiny-vad.nemo", "tiny-vad-normalised.nemo"}) {
        const auto net = FrameVadNetwork::loadArchive(fixture(archive));
        const std::vector<float> whole = net->probabilities(audio, 1000000);
        ASSERT_EQ(static_cast<int64_t>(whole.size()), (net->features(audio).dim(1) + 1) / 2);
        for (int64_t chunk : {29, 333, 2000}) {
            SCOPED_TRACE(std::string(archive) + ", chunk " + std::to_string(chunk));
            const std::vector<float> p = net->probabilities(audio, chunk);
            ASSERT_EQ(p.size(), whole.size());
            EXPECT_LE(maxDifference(p.data(), whole.data(), static_cast<int64_t>(p.size())), 1e-6f);
        }
    }
}

// The embedding scaled to unit length (these references hold the normalised embeddings; the raw
// ones are compared in ArchiveOptionsFollowNeMo).
std::vector<float> unit(const float* e, int64_t size) {
    double norm = 0;
    for (int64_t i = 0; i < size; ++i) norm += static_cast<double>(e[i]) * e[i];
    std::vector<float> out(e, e + size);
    for (float& v : out) v = static_cast<float>(v / std::sqrt(norm));
    return out;
}

TEST(NetworkParityTests, SpeakerEmbeddingsMatchTheReference) {
    for (const char* name : {"tiny-titanet-a", "tiny-titanet-b"}) {
        SCOPED_TRACE(name);
        const auto net = SpeakerEmbeddingNetwork::loadArchive(fixture(std::string(name) + ".nemo"), EmbedderPrecision::float32);
        const WeightStore ref = WeightStore::openFile(fixture(std::string(name) + ".reference.safetensors"));
        const std::vector<std::vector<float>> windows = {speechLike(1.5, 7), speechLike(1.5, 8), speechLike(0.9, 9)};
        for (size_t i = 0; i < windows.size(); ++i) {
            const Tensor mel = net->features(windows[i]);
            const Tensor refMel = ref.get("mel" + std::to_string(i));
            ASSERT_EQ(mel.shape(), refMel.shape());
            // Normalised per feature: the spread of a bin scales the rounding (see the Parakeet notes).
            EXPECT_LE(maxDifference(mel.data(), refMel.data(), mel.size()), 1e-3f);
            int64_t frames = 0;
            const std::vector<float> encoded = net->encode(windows[i], frames);
            EXPECT_LE(maxDifferenceTransposed(ref.get("encoder" + std::to_string(i)), encoded), 1e-4f);
        }
        // The two equal windows as one batch, the short one alone.
        const std::vector<float> pair = net->embed({windows[0], windows[1]});
        const std::vector<float> single = net->embed({windows[2]});
        const int64_t size = net->embeddingSize();
        ASSERT_EQ(static_cast<int64_t>(pair.size()), 2 * size);
        for (int i = 0; i < 3; ++i) {
            const Tensor refEmbedding = ref.get("embedding" + std::to_string(i));
            ASSERT_EQ(refEmbedding.size(), size);
            const std::vector<float> ours = unit(i < 2 ? pair.data() + i * size : single.data(), size);
            EXPECT_LE(maxDifference(ours.data(), refEmbedding.data(), size), 1e-4f) << "window " << i;
        }
        // Windows of two lengths in one call, the short one first: each keeps its place.
        const std::vector<float> mixed = net->embed({windows[2], windows[0]});
        ASSERT_EQ(static_cast<int64_t>(mixed.size()), 2 * size);
        EXPECT_LE(maxDifference(unit(mixed.data(), size).data(), ref.get("embedding2").data(), size), 1e-4f);
        EXPECT_LE(maxDifference(unit(mixed.data() + size, size).data(), ref.get("embedding0").data(), size), 1e-4f);

        // Enough windows for each thread to take its own windows through the whole network, in
        // groups of one length that reuse the thread's buffers: every window still gets its own
        // embedding in its place, whatever its length and whatever the buffers held before.
        std::vector<platform::inference::AudioSamples> many;
        for (int i = 0; i < 64; ++i) many.emplace_back(windows[static_cast<size_t>(i % 3)]);
        const std::vector<float> all = net->embed(many);
        ASSERT_EQ(static_cast<int64_t>(all.size()), 64 * size);
        for (int i = 0; i < 64; ++i) {
            const Tensor refEmbedding = ref.get("embedding" + std::to_string(i % 3));
            EXPECT_LE(maxDifference(unit(all.data() + i * size, size).data(), refEmbedding.data(), size), 1e-4f) << "window " << i;
        }
    }
}

TEST(NetworkParityTests, DamagedArchivesAreRefused) {
    kestu::testing::TemporaryDirectory folder;
    const auto file = folder / "cut.nemo";
    const std::string bytes = parakeet_test::readText(fixture("tiny-titanet-a.nemo"));
    std::ofstream(file, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    EXPECT_ANY_THROW(SpeakerEmbeddingNetwork::loadArchive(file));
    EXPECT_ANY_THROW(FrameVadNetwork::loadArchive(fixture("tiny-titanet-a.nemo")));
}

// Configurations of a small valid VAD that made the loader allocate 4 GB for a 10-KB archive
// (no input channels under a 10^9-filter block) or overflow its frame arithmetic.
TEST(NetworkParityTests, DamagedConfigurationsAreRefusedWithTheirReason) {
    const auto base = FrameVadNetwork::loadArchive(fixture("damaged-base.nemo"));
    EXPECT_EQ(base->probabilities(std::vector<float>(3200, 0.1f), 3).size(), 50u);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"damaged-zero-feat-in.nemo", "model_config.yaml: encoder.feat_in must be positive"},
        {"damaged-huge-stride.nemo", "model_config.yaml: encoder block 0 is not supported"},
        {"damaged-huge-dilation.nemo", "model_config.yaml: encoder block 1 is not supported"},
        {"damaged-many-strides.nemo", "model_config.yaml: the encoder's strides multiply beyond 4096"},
    };
    for (const auto& [name, reason] : cases) {
        try {
            FrameVadNetwork::loadArchive(fixture(name));
            ADD_FAILURE() << name << " was accepted";
        } catch (const nemo::NemoFormatError& e) {
            EXPECT_EQ(std::string(e.what()), reason) << name;
        }
    }
}

// Options of NeMo's archives that the published models leave at their defaults, each computed as
// NeMo's modules compute it (the references come from diarizer_reference.py).
TEST(NetworkParityTests, ArchiveOptionsFollowNeMo) {
    const std::vector<float> audio = speechLike(3.0, 5);
    for (const char* name : {"options-vad-tanh", "options-vad-se", "options-vad-future", "options-vad-stride-add"}) {
        SCOPED_TRACE(name);
        const auto net = FrameVadNetwork::loadArchive(fixture(std::string(name) + ".nemo"));
        const Tensor expected =
            WeightStore::openFile(fixture(std::string(name) + ".reference.safetensors")).get("probabilities");
        // Chunks as small as 7 frames: a network that cannot run in chunks runs in one pass.
        for (int64_t chunk : {100000, 7}) {
            const std::vector<float> p = net->probabilities(audio, chunk);
            ASSERT_EQ(static_cast<int64_t>(p.size()), expected.size()) << "chunk " << chunk;
            EXPECT_LE(maxDifference(p.data(), expected.data(), expected.size()), 1e-4f) << "chunk " << chunk;
        }
    }
    const std::vector<std::vector<float>> windows = {speechLike(1.5, 7), speechLike(0.9, 9)};
    for (const char* name : {"options-titanet-residual", "options-titanet-layers"}) {
        SCOPED_TRACE(name);
        const auto net = SpeakerEmbeddingNetwork::loadArchive(fixture(std::string(name) + ".nemo"), EmbedderPrecision::float32);
        const WeightStore ref = WeightStore::openFile(fixture(std::string(name) + ".reference.safetensors"));
        for (size_t i = 0; i < windows.size(); ++i) {
            const Tensor expected = ref.get("embedding" + std::to_string(i));
            ASSERT_EQ(net->embeddingSize(), expected.size());
            // The raw embedding, not scaled to unit length.
            const std::vector<float> ours = net->embed({windows[i]});
            EXPECT_LE(maxDifference(ours.data(), expected.data(), expected.size()), 1e-4f) << "window " << i;
        }
    }
}

// In low precision the embedder stays close to float32 on every embedder fixture, the trained one
// included: in 8-bit integers within a cosine of 0.999, in bfloat16 within 0.9999.
TEST(NetworkParityTests, LowPrecisionEmbeddingsStayCloseToFloat) {
    const struct {
        EmbedderPrecision precision;
        inference::LowPrecision kind;
        double cosine;
    } precisions[] = {{EmbedderPrecision::int8, inference::LowPrecision::int8, 0.999},
                      {EmbedderPrecision::bfloat16, inference::LowPrecision::bfloat16, 0.9999}};
    std::vector<std::vector<float>> windows;
    for (unsigned seed = 1; seed <= 6; ++seed) windows.push_back(speechLike(0.5 * seed, seed + 20));
    for (const auto& p : precisions) {
        SCOPED_TRACE(embedderPrecisionName(p.precision));
        if (!inference::lowPrecisionAvailable(p.kind)) {
            std::cout << "skipped: " << inference::lowPrecisionUnavailableReason(p.kind) << "\n";
            continue;
        }
        for (const char* name : {"tiny-titanet-a", "tiny-titanet-b", "voices-titanet", "options-titanet-residual",
                                 "options-titanet-layers"}) {
            SCOPED_TRACE(name);
            const auto exact =
                SpeakerEmbeddingNetwork::loadArchive(fixture(std::string(name) + ".nemo"), EmbedderPrecision::float32);
            const auto lowered = SpeakerEmbeddingNetwork::loadArchive(fixture(std::string(name) + ".nemo"), p.precision);
            EXPECT_EQ(lowered->precision(), p.precision);
            for (size_t i = 0; i < windows.size(); ++i) {
                const std::vector<float> a = exact->embed({windows[i]}), b = lowered->embed({windows[i]});
                EXPECT_GE(diarizer_test::cosine(a.data(), b.data(), static_cast<int64_t>(a.size())), p.cosine) << "window " << i;
            }
        }
    }
}

// Options the engine does not compute are refused by name when the archive loads.
TEST(NetworkParityTests, OptionsNotComputedAreRefusedByName) {
    const nemo::NemoArchive base = nemo::NemoArchive::open(fixture("damaged-base.nemo"));
    const std::string config = base.configText();
    const nemo::MemberData weights = base.read(base.findMember("model_weights.ckpt"));
    const std::string checkpoint(weights.text());
    kestu::testing::TemporaryDirectory folder;
    const auto replaced = [&](const std::string& from, const std::string& to, bool last = false) {
        const size_t at = last ? config.rfind(from) : config.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return config.substr(0, at) + to + config.substr(at + from.size());
    };
    const std::string firstBlock = "  - filters: 4\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {replaced("encoder:\n", "encoder:\n  quantize: true\n"), "encoder.quantize true"},
        {replaced("encoder:\n", "encoder:\n  normalization_mode: group\n"), "encoder.normalization_mode group"},
        {replaced("encoder:\n", "encoder:\n  frame_splicing: 3\n"), "encoder.frame_splicing 3"},
        {replaced(firstBlock, firstBlock + "    stride_last: true\n"), "encoder block 0 option stride_last true"},
        {replaced(firstBlock, firstBlock + "    groups: 2\n"), "encoder block 0 option groups 2"},
        {replaced(firstBlock, firstBlock + "    heads: 2\n"), "encoder block 0 option heads 2"},
        {replaced(firstBlock, firstBlock + "    residual_dense: true\n"), "encoder block 0 option residual_dense true"},
        {replaced(firstBlock, firstBlock + "    kernel_size_factor: 0.5\n"), "encoder block 0 option kernel_size_factor 0.5"},
        {replaced("  activation: relu\n", "  activation: gelu\n", true), "decoder.activation gelu"},
        {replaced("    dilation:\n    - 1\n", "    dilation:\n    - 2\n"), "stride and a dilation"},
        // A strided block whose residual branch keeps every frame: the branches differ in length.
        {replaced("    residual: false\n", "    residual: true\n"), "residual branch whose length differs"},
    };
    for (const auto& [text, reason] : cases) {
        const auto file = folder / "option.nemo";
        std::ofstream(file, std::ios::binary) << kestu::testing::tarOf(
            {{"./model_config.yaml", text}, {"./model_weights.ckpt", checkpoint}});
        try {
            FrameVadNetwork::loadArchive(file);
            ADD_FAILURE() << reason << ": accepted";
        } catch (const nemo::NemoFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace platform::diarizer
