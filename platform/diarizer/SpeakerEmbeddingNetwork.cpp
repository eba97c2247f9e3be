#include "platform/diarizer/SpeakerEmbeddingNetwork.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

#include "platform/diarizer/NetworkParts.h"
#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/InstructionSets.h"
#include "platform/inference/Kernels.h"

namespace platform::diarizer {

using inference::Tensor;
using inference::TorchCheckpoint;
using nemo::NemoConfig;
using nemo::NemoFormatError;
using inference::Dispatch;
using parts::BatchNorm;
using parts::copyOf;
using parts::LoadedArchive;
using parts::openArchive;
using parts::readBatchNorm;
using parts::timeMajor;
using parts::timeMajorInto;

namespace {

// Sums over t < frames of f(t), in 16 lanes (so that the loop vectorises without reordering licence)
// then added up.
template <typename F>
[[gnu::always_inline]] inline float laneSum(int64_t frames, F f) {
    float lanes[16] = {};
    int64_t t = 0;
    for (; t + 16 <= frames; t += 16)
        for (int j = 0; j < 16; ++j) lanes[j] += f(t + j);
    float sum = 0;
    for (; t < frames; ++t) sum += f(t);
    for (float v : lanes) sum += v;
    return sum;
}

// Per channel of xt [channels, frames]: the mean over time into means[c] and the deviation (at least
// 1e-5) into deviations[c].
[[gnu::always_inline]] inline void channelStatistics(const float* xt, int64_t channels, int64_t frames, float* means,
                                                     float* deviations) {
    for (int64_t c = 0; c < channels; ++c) {
        const float* row = xt + c * frames;
        const float mean = laneSum(frames, [&](int64_t t) { return row[t]; }) / static_cast<float>(frames);
        const float squares = laneSum(frames, [&](int64_t t) { return (row[t] - mean) * (row[t] - mean); });
        means[c] = mean;
        deviations[c] = std::sqrt(std::max(squares / static_cast<float>(frames), 1e-10f));
    }
}

// The attention-weighted mean and deviation (at least 1e-5) of each channel of xt [channels, frames]
// with weights alpha [channels, frames]: means[c] and deviations[c].
[[gnu::always_inline]] inline void weightedStatistics(const float* xt, const float* alpha, int64_t channels, int64_t frames,
                                                      float* means, float* deviations) {
    for (int64_t c = 0; c < channels; ++c) {
        const float* row = xt + c * frames;
        const float* a = alpha + c * frames;
        const float mu = laneSum(frames, [&](int64_t t) { return a[t] * row[t]; });
        const float squares = laneSum(frames, [&](int64_t t) { return a[t] * (row[t] - mu) * (row[t] - mu); });
        means[c] = mu;
        deviations[c] = std::sqrt(std::max(squares, 1e-10f));
    }
}

}  // namespace

const char* embedderPrecisionName(EmbedderPrecision precision) {
    switch (precision) {
        case EmbedderPrecision::float32: return "float32";
        case EmbedderPrecision::int8: return "int8";
        case EmbedderPrecision::bfloat16: return "bfloat16";
        case EmbedderPrecision::automatic: break;
    }
    return "automatic";
}

std::shared_ptr<const SpeakerEmbeddingNetwork> SpeakerEmbeddingNetwork::loadArchive(const std::filesystem::path& file,
                                                                                    EmbedderPrecision precision) {
    using inference::LowPrecision;
    if (precision == EmbedderPrecision::automatic)
        precision = inference::lowPrecisionAvailable(LowPrecision::bfloat16) ? EmbedderPrecision::bfloat16
                                                                             : EmbedderPrecision::float32;
    const LowPrecision kind = precision == EmbedderPrecision::int8 ? LowPrecision::int8 : LowPrecision::bfloat16;
    if (precision != EmbedderPrecision::float32 && !inference::lowPrecisionAvailable(kind))
        throw NemoFormatError(std::string("the speaker embedder cannot run in ") + embedderPrecisionName(precision) +
                              " here: " + inference::lowPrecisionUnavailableReason(kind));
    LoadedArchive a = openArchive(file);
    JasperEncoder encoder = JasperEncoder::load(a.config, a.checkpoint);
    // 8-bit rows as the embedder always quantised them: symmetric, scaled by the largest value.
    if (precision != EmbedderPrecision::float32) encoder.lowerPrecision({kind, inference::RowScheme::symmetric});
    if (encoder.inputChannels() != a.mel.settings().melBins)
        throw NemoFormatError("model_config.yaml: encoder.feat_in differs from the mel bins");
    if (a.config.text("decoder.pool_mode", "attention") != "attention")
        throw NemoFormatError("model_config.yaml: only attentive pooling is supported");
    std::shared_ptr<SpeakerEmbeddingNetwork> net(new SpeakerEmbeddingNetwork(std::move(a.mel), std::move(encoder)));
    net->precision_ = precision;
    const int64_t C = net->encoder_.outputChannels();
    const TorchCheckpoint& ck = a.checkpoint;
    const Tensor tdnn = ck.get("decoder._pooling.attention_layer.0.conv_layer.weight");
    if (tdnn.rank() != 3 || tdnn.dim(1) != 3 * C || tdnn.dim(2) != 1)
        throw NemoFormatError("decoder._pooling.attention_layer.0.conv_layer.weight has shape " + tdnn.shapeText());
    const int64_t A = tdnn.dim(0);
    net->channels_ = C;
    net->attention_ = A;
    net->tdnnX_.resize(static_cast<size_t>(A * C));
    net->tdnnStats_.resize(static_cast<size_t>(A * 2 * C));
    for (int64_t o = 0; o < A; ++o) {
        std::copy_n(tdnn.data() + o * 3 * C, C, net->tdnnX_.data() + o * C);
        std::copy_n(tdnn.data() + o * 3 * C + C, 2 * C, net->tdnnStats_.data() + o * 2 * C);
    }
    net->tdnnBias_ = copyOf(ck.get("decoder._pooling.attention_layer.0.conv_layer.bias", {A}));
    const BatchNorm tdnnBn = readBatchNorm(ck, "decoder._pooling.attention_layer.0.bn.", A, 1e-5f);
    net->tdnnScale_ = tdnnBn.scale;
    net->tdnnShift_ = tdnnBn.shift;
    net->attentionWeight_ = ck.get("decoder._pooling.attention_layer.2.weight", {C, A, 1});
    net->attentionBias_ = ck.get("decoder._pooling.attention_layer.2.bias", {C});
    // The embedding layers, BatchNorm then a 1x1 convolution each, one after the other with nothing
    // between them: NeMo's embedding is the last one's output. Each is folded into one affine map.
    int64_t layers = 1;
    if (a.config.has("decoder.emb_sizes") && a.config.isList("decoder.emb_sizes"))
        layers = a.config.listSize("decoder.emb_sizes");
    if (layers < 1) throw NemoFormatError("model_config.yaml: decoder.emb_sizes is empty");
    int64_t width = 2 * C;
    for (int64_t l = 0; l < layers; ++l) {
        const std::string p = "decoder.emb_layers." + std::to_string(l) + ".";
        const BatchNorm bn = readBatchNorm(ck, p + "0.", width, 1e-5f);
        const Tensor w = ck.get(p + "1.weight");
        if (w.rank() != 3 || w.dim(1) != width || w.dim(2) != 1)
            throw NemoFormatError(p + "1.weight has shape " + w.shapeText());
        const int64_t E = w.dim(0);
        const Tensor bias = ck.get(p + "1.bias", {E});
        EmbeddingLayer layer;
        layer.in = width;
        layer.out = E;
        layer.weight.resize(static_cast<size_t>(E * width));
        layer.bias.resize(static_cast<size_t>(E));
        for (int64_t e = 0; e < E; ++e) {
            double sum = bias[e];
            for (int64_t i = 0; i < width; ++i) {
                const float v = w[e * width + i];
                layer.weight[static_cast<size_t>(e * width + i)] = v * bn.scale[static_cast<size_t>(i)];
                sum += static_cast<double>(v) * bn.shift[static_cast<size_t>(i)];
            }
            layer.bias[static_cast<size_t>(e)] = static_cast<float>(sum);
        }
        net->embeddingLayers_.push_back(std::move(layer));
        width = E;
    }
    net->embeddingSize_ = width;
    a.checkpoint.checkIntact();
    return net;
}

std::vector<float> SpeakerEmbeddingNetwork::encode(std::span<const float> samples, int64_t& frames) const {
    const Tensor f = mel_.features(samples);
    const std::vector<float> x = timeMajor(f);
    std::vector<float> out;
    encoder_.forward(x.data(), 1, f.dim(1), out);
    frames = encoder_.outputFrames(f.dim(1));
    return out;
}

// What one group of windows needs besides its result, kept from one call of embed to the next.
struct SpeakerEmbeddingNetwork::Scratch {
    JasperEncoder::Workspace activations;
    std::vector<float> input, hidden, pooled, statistics, constants;
    std::vector<std::vector<float>> perThread;  // the pooling's, by compute thread
};

SpeakerEmbeddingNetwork::SpeakerEmbeddingNetwork(nemo::MelFrontEnd mel, JasperEncoder encoder)
    : mel_(std::move(mel)), encoder_(std::move(encoder)) {}

SpeakerEmbeddingNetwork::~SpeakerEmbeddingNetwork() = default;

std::vector<std::unique_ptr<SpeakerEmbeddingNetwork::Scratch>> SpeakerEmbeddingNetwork::takeScratch() const {
    std::vector<std::unique_ptr<Scratch>> scratch;
    {
        const std::lock_guard<std::mutex> lock(scratchMutex_);
        scratch = std::move(spare_);  // empty on the first call, or while another call runs
        spare_.clear();
    }
    scratch.resize(static_cast<size_t>(inference::computeThreads()));
    for (auto& s : scratch)
        if (!s) s = std::make_unique<Scratch>();
    return scratch;
}

void SpeakerEmbeddingNetwork::releaseScratch() const {
    std::vector<std::unique_ptr<Scratch>> old;
    const std::lock_guard<std::mutex> lock(scratchMutex_);
    old.swap(spare_);
}

void SpeakerEmbeddingNetwork::poolGroup(const std::vector<Tensor>& features, const int64_t* members, int64_t count,
                                        Scratch& scratch, float* pooled) const {
    const int64_t bins = mel_.settings().melBins;
    const int64_t inFrames = features[static_cast<size_t>(members[0])].dim(1);
    const int64_t T = encoder_.outputFrames(inFrames);
    std::vector<float>& input = scratch.input;
    input.resize(static_cast<size_t>(count * inFrames * bins));
    inference::parallelFor(count, 1, [&](int64_t a, int64_t b) {
        for (int64_t w = a; w < b; ++w)
            timeMajorInto(features[static_cast<size_t>(members[w])], input.data() + w * inFrames * bins);
    });
    const float* encoded = encoder_.run(input.data(), count, inFrames, scratch.activations);
    pool(encoded, count, T, scratch);
    const int64_t width = 2 * channels_;
    for (int64_t w = 0; w < count; ++w) std::copy_n(scratch.pooled.data() + w * width, width, pooled + members[w] * width);
}

std::vector<float> SpeakerEmbeddingNetwork::embed(const std::vector<inference::AudioSamples>& windows) const {
    const auto batch = static_cast<int64_t>(windows.size());
    if (batch == 0) return {};
    std::vector<Tensor> features(static_cast<size_t>(batch));
    inference::parallelFor(batch, 1, [&](int64_t first, int64_t last) {
        for (int64_t w = first; w < last; ++w) features[static_cast<size_t>(w)] = mel_.features(windows[static_cast<size_t>(w)]);
    });
    // Windows of one length run together; the longest first.
    std::map<int64_t, std::vector<int64_t>, std::greater<>> byFrames;
    for (int64_t w = 0; w < batch; ++w) {
        const int64_t frames = features[static_cast<size_t>(w)].dim(1);
        if (frames <= 0) throw std::invalid_argument("a window is too short for one feature frame");
        byFrames[frames].push_back(w);
    }
    // The pooled statistics of every window; the embedding layers then take them all at once.
    std::vector<float> pooled(static_cast<size_t>(batch * 2 * channels_));
    std::vector<std::unique_ptr<Scratch>> scratch = takeScratch();
    const int threads = inference::computeThreads();

    // Where there are enough windows, each thread takes a few windows of one length at a time
    // through the whole network on its own. Sharing every layer between the threads instead had
    // them meet at the end of each of its some forty loops and each thread's rows go through the
    // shared caches: a thread did a fifth less arithmetic a second. A group of about kThreadRows
    // frames keeps the products' rows many enough to run near the core's peak, and its activations
    // (about 20 KB a frame at the real sizes) are what each thread adds to the process's peak.
    constexpr int64_t kThreadRows = 400;
    struct Group {
        const int64_t* members;
        int64_t count;
    };
    std::vector<Group> groups;
    for (const auto& [frames, members] : byFrames) {
        const int64_t per = std::max<int64_t>(1, kThreadRows / frames);
        for (size_t first = 0; first < members.size(); first += static_cast<size_t>(per))
            groups.push_back({members.data() + first,
                              std::min<int64_t>(per, static_cast<int64_t>(members.size() - first))});
    }
    if (threads > 1 && static_cast<int64_t>(groups.size()) >= 2 * threads) {
        // One group per claim, so that the threads finish close together. The groups are long
        // pieces: between its steps the encoder takes the speech model's pieces waiting beside it.
        const auto group = [&](int64_t a, int64_t b) {
            Scratch& mine = *scratch[static_cast<size_t>(inference::computeThreadIndex())];
            for (int64_t g = a; g < b; ++g)
                poolGroup(features, groups[static_cast<size_t>(g)].members, groups[static_cast<size_t>(g)].count, mine,
                          pooled.data());
        };
        inference::ComputePool::shared().parallelFor(static_cast<int64_t>(groups.size()), 1, group, true);
    } else {
        // Too few windows to keep every thread busy: each layer is shared between the threads, in
        // groups of about kGroupRows frames whose buffers are reused from group to group. Its
        // low-precision products must be large: with groups of 1,024 frames the threads spent so much
        // of each product waiting for one another that the diarizer took a fifth longer. (About 20 KB
        // a frame of activations again, on the first thread's buffers alone.)
        constexpr int64_t kGroupRows = 4096;
        for (const auto& [frames, members] : byFrames) {
            const auto n = static_cast<int64_t>(members.size());
            const int64_t parts = (n * frames + kGroupRows - 1) / kGroupRows;
            const int64_t per = (n + parts - 1) / parts;
            for (int64_t first = 0; first < n; first += per)
                poolGroup(features, members.data() + first, std::min(per, n - first), *scratch[0], pooled.data());
        }
    }
    {
        const std::lock_guard<std::mutex> lock(scratchMutex_);
        spare_ = std::move(scratch);
    }
    std::vector<float> x = std::move(pooled), y;
    for (const EmbeddingLayer& layer : embeddingLayers_) {
        y.resize(static_cast<size_t>(batch * layer.out));
        inference::linear(x.data(), batch, layer.in, layer.weight.data(), layer.bias.data(), layer.out, y.data());
        std::swap(x, y);
    }
    return x;
}

void SpeakerEmbeddingNetwork::pool(const float* encoded, int64_t windows, int64_t T, Scratch& scratch) const {
    const int64_t C = channels_, A = attention_;
    // The attention's first layer on the frames; its time-constant part (the mean and deviation
    // inputs) is added per window below.
    std::vector<float>& hidden = scratch.hidden;
    hidden.resize(static_cast<size_t>(windows * T * A));
    scratch.pooled.resize(static_cast<size_t>(windows * 2 * C));
    float* pooled = scratch.pooled.data();
    inference::linear(encoded, windows * T, C, tdnnX_.data(), nullptr, A, hidden.data());
    // Each window on one thread, a block of channels at a time channel-major [channels, frames]
    // there, so that the statistics and the softmax over time read contiguous rows. A block, not the
    // whole window: the whole would take 2 x channels x frames floats per thread (7 MB each at the
    // real sizes, 3,072 channels by 301 frames), held beside the speech model's activations, where a
    // block's rows stay in the core's own cache. Every channel is computed alone, so the blocks give
    // what the whole gives. The attention's output bias is left out: it is constant over time for
    // each channel, and the softmax over time does not see it.
    constexpr int64_t kBlockChannels = 256;
    const int64_t block = std::min(C, kBlockChannels);
    scratch.perThread.resize(static_cast<size_t>(inference::computeThreads()));
    const auto threadBlock = [&] {
        std::vector<float>& mine = scratch.perThread[static_cast<size_t>(inference::computeThreadIndex())];
        mine.resize(static_cast<size_t>(2 * block * T));
        return mine.data();
    };
    // Channels [c0, c0 + n) of window w into xt [n, T].
    const auto transpose = [&](int64_t w, int64_t c0, int64_t n, float* xt) {
        inference::transpose(encoded + w * T * C + c0, C, T, n, xt, T);
    };
    // The mean and deviation inputs of every window, then their part of the attention's first layer
    // for all the windows in one product, which reads its weights once rather than once a window.
    std::vector<float>& stats = scratch.statistics;
    stats.resize(static_cast<size_t>(windows * 2 * C));
    scratch.constants.resize(static_cast<size_t>(windows * A));
    inference::parallelFor(windows, 1, [&](int64_t first, int64_t last) {
        float* xt = threadBlock();
        for (int64_t w = first; w < last; ++w) {
            float* ws = stats.data() + w * 2 * C;
            for (int64_t c0 = 0; c0 < C; c0 += block) {
                const int64_t n = std::min(block, C - c0);
                transpose(w, c0, n, xt);
                Dispatch<channelStatistics>::run(static_cast<const float*>(xt), n, T, ws + c0, ws + C + c0);
            }
        }
    });
    inference::linear(stats.data(), windows, 2 * C, tdnnStats_.data(), tdnnBias_.data(), A, scratch.constants.data());
    inference::parallelFor(windows, 1, [&](int64_t first, int64_t last) {
        float* xt = threadBlock();
        float* scores = xt + block * T;
        for (int64_t w = first; w < last; ++w) {
            const float* constant = scratch.constants.data() + w * A;
            float* h = hidden.data() + w * T * A;
            for (int64_t t = 0; t < T; ++t)
                for (int64_t a = 0; a < A; ++a) {
                    float v = std::max(h[t * A + a] + constant[a], 0.0f);
                    v = v * tdnnScale_[static_cast<size_t>(a)] + tdnnShift_[static_cast<size_t>(a)];
                    h[t * A + a] = std::tanh(v);
                }
            float* out = pooled + w * 2 * C;
            for (int64_t c0 = 0; c0 < C; c0 += block) {
                const int64_t n = std::min(block, C - c0);
                transpose(w, c0, n, xt);
                // scores [n, T] = the attention weight's rows [n, A] x h^T, then the softmax over
                // time of each row.
                inference::gemm(false, true, n, T, A, 1.0f, attentionWeight_.data() + c0 * A, A, h, A, 0.0f, scores, T);
                inference::softmaxRows(scores, n, T, T);
                Dispatch<weightedStatistics>::run(static_cast<const float*>(xt), static_cast<const float*>(scores), n, T,
                                                  out + c0, out + C + c0);
            }
        }
    });
}

}  // namespace platform::diarizer
