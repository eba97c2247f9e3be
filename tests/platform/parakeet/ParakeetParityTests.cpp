// Parity of the recognizer with the PyTorch reference of generate_fixtures.py, on tiny random-weight
// .nemo archives in the real layout: "tiny-80" (80 mel bins, biases, one LSTM layer, subsampling 8,
// plain tar), "tiny-128" (128 mel bins, no biases, two LSTM layers, subsampling 4, durations
// [0,2,3,5], gzip, a non-contiguous tensor) and "tiny-blank" (biased to blank).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "platform/inference/SafeTensors.h"
#include "platform/parakeet/ParakeetModel.h"
#include "platform/parakeet/ParakeetRecognizer.h"
#include "ParakeetTestSupport.h"

using namespace platform::parakeet;
using platform::inference::Tensor;
using platform::inference::WeightStore;
using parakeet_test::fixture;

namespace {

// Returns the largest absolute difference between corresponding elements of two buffers of at
// least n floats each; with n of zero it returns 0, so an empty comparison passes any tolerance.
float maxAbsDiff(const float* a, const float* b, int64_t n) {
    float m = 0;
    for (int64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// One section of the reference JSON: token ids, a start and end time for each token in the same
// order, and the words with their times.
struct Expected {
    std::vector<int> ids;
    std::vector<std::pair<double, double>> tokenTimes;
    std::vector<WordTiming> words;
};

// Each "tokens" entry is an array whose first element is the id, each "token_times" entry is a
// [start, end] pair, and each "words" entry is [text, start, end].
Expected expectedFrom(const nlohmann::json& j) {
    Expected e;
    for (const auto& t : j["tokens"]) e.ids.push_back(t[0].get<int>());
    for (const auto& t : j["token_times"]) e.tokenTimes.emplace_back(t[0].get<double>(), t[1].get<double>());
    for (const auto& w : j["words"]) e.words.push_back({w[0].get<std::string>(), w[1].get<double>(), w[2].get<double>()});
    return e;
}

// Tokens and words must match exactly; times to rounding of the products.
void expectSameOutput(const Recognizer& recognizer, const RecognitionResult& result, const Expected& want) {
    std::vector<int> ids;
    for (const TokenTiming& t : result.tokenTimings) ids.push_back(t.tokenID);
    // If the ids differ the test stops here, so the loop below reads want.tokenTimes only once
    // there are as many ids as the reference lists, one time pair for each token.
    ASSERT_EQ(ids, want.ids);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NEAR(result.tokenTimings[i].startTime, want.tokenTimes[i].first, 1e-9) << "token " << i;
        EXPECT_NEAR(result.tokenTimings[i].endTime, want.tokenTimes[i].second, 1e-9) << "token " << i;
    }
    // Words are regrouped from the recognizer's own token timings; since the tokens already
    // matched, a word mismatch points at the grouping.
    const std::vector<WordTiming> words = recognizer.wordsFromTokens(result.tokenTimings);
    ASSERT_EQ(words.size(), want.words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].word, want.words[i].word) << "word " << i;
        EXPECT_NEAR(words[i].startTime, want.words[i].startTime, 1e-9) << "word " << i;
        EXPECT_NEAR(words[i].endTime, want.words[i].endTime, 1e-9) << "word " << i;
    }
}

// The parameter is a fixture stem: the .nemo archive, a safetensors file of the reference's
// intermediate tensors, and a JSON file with the audio settings and the expected outputs.
class Parity : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        model = loadModelFile(fixture(GetParam() + ".nemo"));
        reference = std::make_unique<WeightStore>(WeightStore::openFile(fixture(GetParam() + ".reference.safetensors")));
        json = nlohmann::json::parse(parakeet_test::readText(fixture(GetParam() + ".reference.json")));
        // The JSON's length and seed regenerate the same samples the reference decoded, so every
        // stage sees identical input.
        audio = parakeet_test::speechLike(json["audio_seconds"].get<double>(), json["audio_seed"].get<int64_t>());
    }

    std::shared_ptr<const LoadedModel> model;
    std::unique_ptr<WeightStore> reference;
    nlohmann::json json;
    std::vector<float> audio;
};

}  // namespace

TEST_P(Parity, FeaturesMatch) {
    const Tensor mel = model->frontEnd->features(audio);
    const Tensor want = reference->get("mel");
    ASSERT_EQ(mel.shape(), want.shape());
    EXPECT_LE(maxAbsDiff(mel.data(), want.data(), want.size()), 2e-4f);
}

TEST_P(Parity, EncoderOutputMatchesAloneAndInABatch) {
    // The encoder is fed the reference spectrogram, not this front end's, so its error is measured
    // apart from any front-end error.
    const Tensor mel = reference->get("mel");
    const Tensor want = reference->get("encoder");
    // The mel tensor is laid out as bins by frames, one row of frames values per bin, which the
    // copy below relies on.
    const int frames = static_cast<int>(mel.dim(1));
    EncoderWorkspace work;
    std::vector<Tensor> out;
    model->encoder->encode({mel.data()}, {frames}, out, work);
    ASSERT_EQ(out.at(0).shape(), want.shape());
    EXPECT_LE(maxAbsDiff(out[0].data(), want.data(), want.size()), 5e-4f);

    // In a batch beside a shorter block, which must not disturb it.
    Tensor shorter({mel.dim(0), frames / 2});
    // Each bin's row is copied on its own because source rows are frames long and destination rows
    // frames/2; with 100 frames, row m moves from offset m*100 to m*50.
    for (int64_t m = 0; m < mel.dim(0); ++m)
        std::copy_n(mel.data() + m * frames, frames / 2, shorter.data() + m * (frames / 2));
    model->encoder->encode({shorter.data(), mel.data()}, {frames / 2, frames}, out, work);
    ASSERT_EQ(out.size(), 2u);
    // The shorter block has no reference output, so only its frame count is checked, against the
    // count the configuration derives.
    EXPECT_EQ(out[0].dim(0), model->config.encoderFrames(frames / 2));
    // The full block must still match its solo reference within the same tolerance, so batching
    // beside a shorter input changes nothing.
    EXPECT_LE(maxAbsDiff(out[1].data(), want.data(), want.size()), 5e-4f);
}

TEST_P(Parity, JointOutputsOfEveryStepMatch) {
    const Tensor enc = reference->get("encoder");
    const Tensor want = reference->get("joint_logits");
    // One row per encoder frame, jointHidden wide, filled by projecting the reference encoder
    // output.
    Tensor f({enc.dim(0), model->config.jointHidden});
    model->decoder->projectEncoder(enc.data(), enc.dim(0), f.data());
    TdtState state = model->decoder->initialState();
    std::vector<float> logits;
    // Greedy decoding over every frame from the initial state, asked to collect the joint outputs
    // of each step in order; these are compared flat against "joint_logits".
    model->decoder->greedy(f.data(), 0, enc.dim(0), state, &logits);
    ASSERT_EQ(static_cast<int64_t>(logits.size()), want.size());
    // The sizes were already asserted equal, so when there are no steps there is nothing to
    // compare.
    if (!logits.empty()) EXPECT_LE(maxAbsDiff(logits.data(), want.data(), want.size()), 2e-3f);
}

TEST_P(Parity, TokensAndWordsMatch) {
    Recognizer recognizer(Configuration{}, model);
    auto state = recognizer.makeDecoderState();
    const RecognitionResult result = recognizer.transcribe(audio, *state);
    // The default configuration is checked against the JSON's "short" section.
    expectSameOutput(recognizer, result, expectedFrom(json["short"]));
}

INSTANTIATE_TEST_SUITE_P(TinyModels, Parity, ::testing::Values("tiny-80", "tiny-128", "tiny-blank"),
                         [](const auto& info) {
                             std::string n = info.param;
                             // Test names may hold only letters, digits and underscores, so
                             // "tiny-80" becomes "tiny_80".
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// The two archives differ in every field checked, so matching both shows the values are read from
// each archive's configuration.
TEST(ParakeetModels, SizesComeFromTheConfiguration) {
    auto a = loadModelFile(fixture("tiny-80.nemo"));
    auto b = loadModelFile(fixture("tiny-128.nemo"));
    EXPECT_EQ(a->config.melBins, 80);
    EXPECT_TRUE(a->config.useBias);
    EXPECT_EQ(a->config.predLayers, 1);
    EXPECT_EQ(a->config.subsamplingFactor, 8);
    EXPECT_EQ(b->config.melBins, 128);
    EXPECT_FALSE(b->config.useBias);
    EXPECT_EQ(b->config.predLayers, 2);
    EXPECT_EQ(b->config.subsamplingFactor, 4);
    EXPECT_EQ(b->config.durations, (std::vector<int>{0, 2, 3, 5}));
}

TEST(ParakeetModels, TheBlankBiasedModelRecognisesNothing) {
    Recognizer recognizer(Configuration{}, loadModelFile(fixture("tiny-blank.nemo")));
    auto state = recognizer.makeDecoderState();
    // A model biased to blank must emit no token for 1.5 s of speech-like audio.
    EXPECT_TRUE(recognizer.transcribe(parakeet_test::speechLike(1.5, 3), *state).tokenTimings.empty());
}

// 75 s of audio: three windows, decoded with the state carried across and seams checked, with the
// windows' features cut from one spectrogram (mel context on) or computed alone (off).
class LongInput : public ::testing::TestWithParam<bool> {};

TEST_P(LongInput, MatchesTheReference) {
    const bool melContext = GetParam();
    auto model = loadModelFile(fixture("tiny-80.nemo"));
    const auto json = nlohmann::json::parse(parakeet_test::readText(fixture("tiny-80.reference.json")));
    Configuration configuration;
    // The reference JSON holds a separate expected section for each setting of the mel context.
    configuration.melContextAcrossChunks = melContext;
    Recognizer recognizer(configuration, model);
    auto state = recognizer.makeDecoderState();
    std::vector<double> progress;
    const RecognitionResult result = recognizer.transcribe(parakeet_test::speechLike(75.0, 1), *state, {},
                                                           [&](double f) { progress.push_back(f); });
    expectSameOutput(recognizer, result, expectedFrom(json[melContext ? "long_mel_context_on" : "long_mel_context_off"]));
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // Progress must be reported at least once, never decrease, and end at exactly 1.0.
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// A recording held in 16 bits is read window by window as the floats it stands for: the same
// tokens as from those floats, with and without the whole input's spectrogram.
TEST_P(LongInput, SixteenBitSamplesGiveWhatTheirFloatValuesGive) {
    Configuration configuration;
    configuration.melContextAcrossChunks = GetParam();
    Recognizer recognizer(configuration, loadModelFile(fixture("tiny-80.nemo")));
    // pcm holds the samples rounded to 16 bits and floats the values those stand for; the float
    // transcription is the yardstick.
    const auto [pcm, floats] = parakeet_test::inSixteenBits(parakeet_test::speechLike(75.0, 1));
    const auto fromFloats = recognizer.transcribe(floats, *recognizer.makeDecoderState());
    // Each run gets a fresh decoder state, so both start alike and their times can be compared
    // exactly, not to a tolerance.
    const auto fromPcm = recognizer.transcribe(pcm, *recognizer.makeDecoderState());
    // Without at least one token the comparison below would pass on empty output.
    ASSERT_FALSE(fromFloats.tokenTimings.empty());
    ASSERT_EQ(fromPcm.tokenTimings.size(), fromFloats.tokenTimings.size());
    for (size_t i = 0; i < fromFloats.tokenTimings.size(); ++i) {
        EXPECT_EQ(fromPcm.tokenTimings[i].tokenID, fromFloats.tokenTimings[i].tokenID) << i;
        EXPECT_EQ(fromPcm.tokenTimings[i].startTime, fromFloats.tokenTimings[i].startTime) << i;
        EXPECT_EQ(fromPcm.tokenTimings[i].endTime, fromFloats.tokenTimings[i].endTime) << i;
    }
}

// The boolean parameter is named "on" or "off" in the test names.
INSTANTIATE_TEST_SUITE_P(MelContext, LongInput, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("on") : std::string("off"); });
