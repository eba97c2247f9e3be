/*
 * Loads the frame voice-activity network from an archive and turns a recording into one speech
 * probability per encoder frame. The archive supplies the mel front end, the Jasper encoder and
 * the perceptron head's layers, and `loadArchive` fills `weights_`, `biases_` and `activation_`
 * before `head` can use them. `probabilities` computes the log-mel chunk by chunk with context on
 * each side. When the mel is normalised per feature, it first gathers whole-recording statistics
 * in a separate pass. It then runs the encoder and head on stride-aligned slices and keeps each
 * slice's own frames.
 */
#include "platform/diarizer/FrameVadNetwork.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/diarizer/NetworkParts.h"
#include "platform/inference/Blas.h"
#include "platform/inference/Kernels.h"

namespace platform::diarizer {

using inference::Tensor;
using inference::TorchCheckpoint;
using nemo::NemoConfig;
using nemo::NemoFormatError;
using parts::LoadedArchive;
using parts::openArchive;
using parts::sigmoid;
using parts::timeMajor;

std::shared_ptr<const FrameVadNetwork> FrameVadNetwork::loadArchive(const std::filesystem::path& file) {
    LoadedArchive a = openArchive(file);
    JasperEncoder encoder = JasperEncoder::load(a.config, a.checkpoint);
    // The encoder's input width must equal the mel bins, or `forward` would read features of the
    // wrong shape.
    if (encoder.inputChannels() != a.mel.settings().melBins)
        throw NemoFormatError("model_config.yaml: encoder.feat_in differs from the mel bins");
    // The network is built before the head is read because the head's tensors and activation are
    // stored straight into it.
    std::shared_ptr<FrameVadNetwork> net(new FrameVadNetwork(std::move(a.mel), std::move(encoder)));
    const int64_t layers = a.config.integer("decoder.num_layers", 2);
    const int64_t classes = a.config.integer("decoder.num_classes", 2);
    // The head is read as a two-logit classifier, and `head` indexes its output as two values per
    // frame.
    if (layers < 1 || classes != 2) throw NemoFormatError("model_config.yaml: the VAD head must have two classes");
    // The perceptron's activation between its layers is the torch function of that name.
    const std::string activation = a.config.text("decoder.activation", "relu");
    if (activation == "relu") net->activation_ = HeadActivation::relu;
    else if (activation == "sigmoid") net->activation_ = HeadActivation::sigmoid;
    else if (activation == "tanh") net->activation_ = HeadActivation::tanh;
    else if (activation == "selu") net->activation_ = HeadActivation::selu;
    else if (activation == "celu") net->activation_ = HeadActivation::celu;
    else throw NemoFormatError("model_config.yaml: decoder.activation " + activation + " is not supported");
    int64_t in = net->encoder_.outputChannels();
    for (int64_t l = 0; l < layers; ++l) {
        // Hidden layers keep the encoder's width and only the last one narrows to the two classes;
        // with two layers, layer 0 is in×in and layer 1 is in×2.
        const int64_t out = l + 1 == layers ? classes : in;
        // Parameter names step by two, so with two layers the tensors are `decoder.layer0.*` and
        // `decoder.layer2.*`.
        const std::string p = "decoder.layer" + std::to_string(2 * l) + ".";
        net->weights_.push_back(a.checkpoint.get(p + "weight", {out, in}));
        net->biases_.push_back(a.checkpoint.get(p + "bias", {out}));
    }
    // Called only after every head tensor has been read from the checkpoint.
    a.checkpoint.checkIntact();
    return net;
}

double FrameVadNetwork::frameSeconds() const {
    // Seconds per encoder frame: hop × stride / rate, e.g. 160 × 2 / 16000 = 0.02 s.
    return static_cast<double>(mel_.settings().hopLength * encoder_.totalStride()) / mel_.settings().sampleRate;
}

std::vector<float> FrameVadNetwork::encode(const Tensor& features, int64_t& frames) const {
    const std::vector<float> x = timeMajor(features);
    std::vector<float> out;
    // A batch of one, with the time length taken from the feature tensor's second dimension.
    encoder_.forward(x.data(), 1, features.dim(1), out);
    frames = encoder_.outputFrames(features.dim(1));
    return out;
}

void FrameVadNetwork::activate(std::vector<float>& values) const {
    // The fixed SELU scale and alpha; the CELU case below uses alpha 1.
    constexpr float kSeluScale = 1.0507009873554804934193349852946f, kSeluAlpha = 1.6732632423543772848170429916717f;
    switch (activation_) {
        case HeadActivation::relu: inference::relu(values.data(), static_cast<int64_t>(values.size())); return;
        case HeadActivation::sigmoid:
            for (float& v : values) v = sigmoid(v);
            return;
        case HeadActivation::tanh:
            for (float& v : values) v = std::tanh(v);
            return;
        case HeadActivation::selu:
            for (float& v : values) v = kSeluScale * (v > 0 ? v : kSeluAlpha * std::expm1(v));
            return;
        case HeadActivation::celu:
            for (float& v : values) v = v > 0 ? v : std::expm1(v);
            return;
    }
}

// The head runs the linear layers over a row-major [frames, width] buffer, applying the activation
// between layers but never after the last one.
std::vector<float> FrameVadNetwork::head(const std::vector<float>& encoded, int64_t frames) const {
    std::vector<float> current = encoded, next;
    int64_t in = encoder_.outputChannels();
    for (size_t l = 0; l < weights_.size(); ++l) {
        const int64_t out = weights_[l].dim(0);
        next.resize(static_cast<size_t>(frames * out));
        inference::linear(current.data(), frames, in, weights_[l].data(), biases_[l].data(), out, next.data());
        if (l + 1 < weights_.size()) activate(next);
        current.swap(next);
        in = out;
    }
    // For two logits, the sigmoid of the speech logit minus the other logit equals the speech
    // class's softmax probability; with `speechClass_` 1, frame f reads index 2f+1 against 2f.
    std::vector<float> p(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f)
        p[static_cast<size_t>(f)] = sigmoid(current[static_cast<size_t>(f * 2 + speechClass_)] -
                                            current[static_cast<size_t>(f * 2 + 1 - speechClass_)]);
    return p;
}

namespace {

// The log-mel frames [first, first + count) of the whole recording, from only the samples they
// need: the slice starts on a frame boundary far enough before them that neither the pre-emphasis
// nor the centring pad of those frames sees its edge, unless that edge is the recording's own.
Tensor melFrames(const nemo::MelFrontEnd& front, inference::AudioSamples samples, int64_t first, int64_t count) {
    const nemo::MelSettings& s = front.settings();
    const int64_t hop = s.hopLength, half = s.nFFT / 2;
    // The margin is ceil((nFFT/2 + 1) / hop) frames, e.g. nFFT 512 and hop 160 give (257 + 159) /
    // 160 = 2.
    const int64_t margin = (half + 1 + hop - 1) / hop;
    // The start is clamped at frame 0 and the end at the recording's last sample, so only a real
    // recording edge is ever seen.
    const int64_t start = std::max<int64_t>(0, first - margin);
    const int64_t from = start * hop;
    const int64_t to = std::min(samples.size(), (first + count + margin) * hop);
    const Tensor slice = front.logMel(samples.slice(from, to - from));
    const int64_t frames = slice.dim(1), bins = slice.dim(0);
    Tensor out({bins, count});
    for (int64_t m = 0; m < bins; ++m)
        std::copy_n(slice.data() + m * frames + (first - start), count, out.data() + m * count);
    return out;
}

// Per-feature mean and deviation over the whole recording, one chunk of frames at a time
// (chunk statistics combined as Chan et al.), so the normalisation equals one pass.
struct FeatureStatistics {
    // One entry per mel bin; `deviation` already includes the 1e-5 floor.
    std::vector<double> mean, deviation;
};

FeatureStatistics featureStatistics(const nemo::MelFrontEnd& front, inference::AudioSamples samples, int64_t frames,
                                    int64_t chunk) {
    const int64_t bins = front.settings().melBins;
    std::vector<double> mean(static_cast<size_t>(bins), 0.0), squares(static_cast<size_t>(bins), 0.0);
    int64_t seen = 0;
    for (int64_t a = 0; a < frames; a += chunk) {
        // n is at least 1 because a < frames.
        const int64_t n = std::min(chunk, frames - a);
        const Tensor mel = melFrames(front, samples, a, n);
        for (int64_t m = 0; m < bins; ++m) {
            const float* row = mel.data() + m * n;
            double sum = 0;
            for (int64_t t = 0; t < n; ++t) sum += row[t];
            const double chunkMean = sum / static_cast<double>(n);
            double chunkSquares = 0;
            for (int64_t t = 0; t < n; ++t) chunkSquares += (row[t] - chunkMean) * (row[t] - chunkMean);
            const auto i = static_cast<size_t>(m);
            // Chan's merge, where `squares` holds the summed squared deviations. On the first
            // chunk seen is 0, so mean becomes chunkMean and squares becomes chunkSquares.
            const double delta = chunkMean - mean[i];
            const double total = static_cast<double>(seen + n);
            mean[i] += delta * static_cast<double>(n) / total;
            squares[i] += chunkSquares + delta * delta * static_cast<double>(seen) * static_cast<double>(n) / total;
        }
        seen += n;
    }
    FeatureStatistics stats{mean, std::vector<double>(static_cast<size_t>(bins))};
    for (size_t i = 0; i < stats.deviation.size(); ++i)
        // As the one-pass normalisation: the n-1 deviation (none for one frame) plus 1e-5.
        stats.deviation[i] = (frames > 1 ? std::sqrt(squares[i] / static_cast<double>(frames - 1)) : 0.0) + 1e-5;
    return stats;
}

}  // namespace

std::vector<float> FrameVadNetwork::probabilities(inference::AudioSamples samples, int64_t chunkFrames) const {
    const int64_t inFrames = mel_.frameCount(samples.size());
    // A recording too short for one mel frame yields no probabilities.
    if (inFrames == 0) return {};
    const int64_t bins = mel_.settings().melBins;
    const int64_t total = encoder_.outputFrames(inFrames);
    const int64_t stride = encoder_.totalStride();
    const int64_t radius = encoder_.receptiveRadius();
    // An encoder whose output depends on the whole input (squeeze-excitation) or whose padding is
    // not symmetric runs in one pass, as NeMo runs it.
    chunkFrames = encoder_.chunkable() ? std::max<int64_t>(chunkFrames, 1) : total;
    // The mel is computed per chunk too: a two-hour recording's whole log-mel would take ~0.5 GB.
    std::optional<FeatureStatistics> stats;
    if (mel_.settings().normalization == nemo::FeatureNormalization::perFeature)
        stats = featureStatistics(mel_, samples, inFrames, std::max<int64_t>(chunkFrames * stride, 1000));
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<size_t>(total));
    std::vector<float> encoded;
    for (int64_t a = 0; a < total; a += chunkFrames) {
        const int64_t b = std::min(total, a + chunkFrames);
        // The input slice starts on a stride boundary, so its output frames line up with the whole's.
        const int64_t from = std::max<int64_t>(0, a * stride - radius) / stride * stride;
        const int64_t to = std::min(inFrames, b * stride + radius);
        Tensor features = melFrames(mel_, samples, from, to - from);
        if (stats) {
            for (int64_t m = 0; m < bins; ++m) {
                float* row = features.data() + m * (to - from);
                const auto i = static_cast<size_t>(m);
                for (int64_t t = 0; t < to - from; ++t)
                    row[t] = static_cast<float>((row[t] - stats->mean[i]) / stats->deviation[i]);
            }
        }
        const std::vector<float> x = timeMajor(features);
        encoder_.forward(x.data(), 1, to - from, encoded);
        const int64_t sliceFrames = encoder_.outputFrames(to - from);
        const std::vector<float> p = head(encoded, sliceFrames);
        // The slice's first output frame is output frame from/stride of the whole recording, so f
        // − offset indexes this slice's result.
        const int64_t offset = from / stride;
        // Only frames [a, b) are kept; the context frames on each side are dropped, so the output
        // has exactly `total` entries.
        for (int64_t f = a; f < b; ++f) probabilities.push_back(p[static_cast<size_t>(f - offset)]);
    }
    return probabilities;
}

}  // namespace platform::diarizer
