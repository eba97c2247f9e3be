/*
 * Loads a Whisper checkpoint's tensors into per-layer weight structs and runs the two halves of
 * the network on them. `encode` turns one window's mel features into encoder states through two
 * convolutions, added positions and pre-norm residual layers, reusing work buffers kept on the
 * model. `setEncoderOutput` must follow each `encode` and come before `decode`: it projects the
 * encoder states into every decoder layer's cross-attention keys and values and empties the token
 * cache. `decode` then appends tokens at the cache's end, optionally writing logits and the chosen
 * heads' cross-attention scores.
 */
#include "platform/whisper/WhisperModel.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/Kernels.h"

namespace platform::whisper {

namespace inf = platform::inference;

namespace {

// Resolves tensor names under one prefix, chosen once per checkpoint, and passes the expected
// shape along with every lookup.
struct Loader {
    const inf::WeightStore& store;
    std::string prefix;  // "model." or ""

    Tensor get(const std::string& name, std::vector<int64_t> shape) const { return store.get(prefix + name, shape); }
    // The key projections of attention are read with `bias = false`, leaving `bias` empty so that
    // `biasOf` hands the kernel a null bias.
    LinearWeights linear(const std::string& name, int64_t out, int64_t in, bool bias = true) const {
        LinearWeights l;
        l.weight = get(name + ".weight", {out, in});
        if (bias) l.bias = get(name + ".bias", {out});
        return l;
    }
    LayerNormWeights norm(const std::string& name, int64_t d) const {
        return {get(name + ".weight", {d}), get(name + ".bias", {d})};
    }
    // Projections of the same input [d] stacked into one [parts * d, d] product, with their biases
    // (zero for a part without). Each part is copied and released before the next is read, so that
    // loading holds no more than one part beside the result.
    LinearWeights joined(const std::string& name, const std::vector<std::pair<std::string, bool>>& parts, int64_t d) const {
        // Part i fills weight rows i*d to (i+1)*d-1 and bias entries i*d to (i+1)*d-1. With q, k,
        // v and d = 512, the value rows start at row 1024, which is why the encoder reads keys at
        // offset d and values at offset 2*d.
        const int64_t count = static_cast<int64_t>(parts.size());
        LinearWeights j{Tensor::uninitialized({count * d, d}), Tensor({count * d})};
        for (int64_t i = 0; i < count; ++i) {
            const auto& [part, hasBias] = parts[static_cast<size_t>(i)];
            {
                // The inner scope ends the life of `w` before the bias or the next part is
                // fetched.
                const Tensor w = get(name + "." + part + ".weight", {d, d});
                std::memcpy(j.weight.data() + i * d * d, w.data(), sizeof(float) * static_cast<size_t>(d * d));
            }
            if (hasBias) {
                const Tensor bias = get(name + "." + part + ".bias", {d});
                std::memcpy(j.bias.data() + i * d, bias.data(), sizeof(float) * static_cast<size_t>(d));
            }
        }
        return j;
    }
    AttentionWeights attention(const std::string& name, int64_t d) const {
        return {linear(name + ".q_proj", d, d), linear(name + ".k_proj", d, d, false), linear(name + ".v_proj", d, d),
                linear(name + ".out_proj", d, d)};
    }
};

// An empty bias tensor becomes a null pointer, which is how the kernel is told to add nothing.
const float* biasOf(const LinearWeights& l) { return l.bias.empty() ? nullptr : l.bias.data(); }

// The input width is the weight's second dimension and the output width its first. With
// `accumulate` set, the product is added to `y` rather than written over it; the layers use this
// to add each sublayer's result to the residual stream `x`.
void apply(const LinearWeights& l, const float* x, int64_t rows, float* y, bool accumulate = false) {
    inf::linear(x, rows, l.weight.dim(1), l.weight.data(), biasOf(l), l.weight.dim(0), y, accumulate);
}

void norm(const LayerNormWeights& n, const float* x, float* y, int64_t rows, int64_t d) {
    inf::layerNorm(x, y, rows, d, n.gamma.data(), n.beta.data());
}

// Buffers are replaced only when their shape differs, so repeated `encode` calls reuse the same
// memory. A replaced buffer does not keep its old contents.
void ensure(Tensor& t, std::vector<int64_t> shape) {
    if (t.shape() != shape) t = Tensor(std::move(shape));
}

}  // namespace

std::unique_ptr<WhisperModel> WhisperModel::load(const std::filesystem::path& folder) {
    // The compute backend is required before any weights are read.
    inf::requireComputeBackend();
    WhisperConfig config = WhisperConfig::load(folder / "config.json");
    inf::WeightStore weights = inf::WeightStore::openFolder(folder);
    auto model = std::make_unique<WhisperModel>(config, weights);
    // Weights read from a file that was cut or overwritten meanwhile are not the model's.
    weights.checkIntact();
    return model;
}

WhisperModel::WhisperModel(WhisperConfig c, const inf::WeightStore& store) : config_(c) {
    // Checkpoints that store their tensors under "model." are recognised by the first encoder
    // convolution; otherwise names are used bare.
    Loader w{store, store.contains("model.encoder.conv1.weight") ? "model." : ""};
    const int64_t d = c.dModel;
    conv1W = w.get("encoder.conv1.weight", {d, c.numMelBins, 3});
    conv1B = w.get("encoder.conv1.bias", {d});
    conv2W = w.get("encoder.conv2.weight", {d, d, 3});
    conv2B = w.get("encoder.conv2.bias", {d});
    encoderPositions = w.get("encoder.embed_positions.weight", {c.maxSourcePositions, d});
    for (int i = 0; i < c.encoderLayers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i);
        EncoderLayer l;
        l.attnNorm = w.norm(p + ".self_attn_layer_norm", d);
        // The encoder joins q, k and v into one product. The decoder keeps them apart (see
        // `attention`), because its self-attention keys and values are written into cache rows at
        // the current length, and its cross keys and values come from the encoder output rather
        // than the token rows.
        l.qkv = w.joined(p + ".self_attn", {{"q_proj", true}, {"k_proj", false}, {"v_proj", true}}, d);
        l.out = w.linear(p + ".self_attn.out_proj", d, d);
        l.ffnNorm = w.norm(p + ".final_layer_norm", d);
        l.fc1 = w.linear(p + ".fc1", c.encoderFfn, d);
        l.fc2 = w.linear(p + ".fc2", d, c.encoderFfn);
        encoderLayers_.push_back(std::move(l));
    }
    encoderNorm_ = w.norm("encoder.layer_norm", d);
    tokenEmbedding = w.get("decoder.embed_tokens.weight", {c.vocabSize, d});
    decoderPositions = w.get("decoder.embed_positions.weight", {c.maxTargetPositions, d});
    for (int i = 0; i < c.decoderLayers; ++i) {
        const std::string p = "decoder.layers." + std::to_string(i);
        DecoderLayer l;
        l.selfNorm = w.norm(p + ".self_attn_layer_norm", d);
        l.self = w.attention(p + ".self_attn", d);
        l.crossNorm = w.norm(p + ".encoder_attn_layer_norm", d);
        l.cross = w.attention(p + ".encoder_attn", d);
        l.ffnNorm = w.norm(p + ".final_layer_norm", d);
        l.fc1 = w.linear(p + ".fc1", c.decoderFfn, d);
        l.fc2 = w.linear(p + ".fc2", d, c.decoderFfn);
        decoderLayers_.push_back(std::move(l));
    }
    decoderNorm_ = w.norm("decoder.layer_norm", d);
    // The output projection is tied to the token embedding unless the checkpoint has its own.
    outputProjection = store.contains("proj_out.weight") ? store.get("proj_out.weight", {c.vocabSize, d}) : tokenEmbedding;
}

void WhisperModel::encode(const float* mel, Tensor& out) {
    // There are twice as many mel frames as source positions because the second convolution has
    // stride 2. For example, 1500 positions take 3000 frames.
    const int64_t d = config_.dModel, t = config_.maxSourcePositions, frames = 2 * t, ffn = config_.encoderFfn;
    ensure(encConv1_, {frames, d});
    // The im2col columns hold 3 input channels per output frame for both convolutions, so they are
    // sized for the wider of the mel bins and `d`.
    ensure(encColumns_, {frames, 3 * std::max<int64_t>(d, config_.numMelBins)});
    ensure(out, {t, d});
    ensure(encH_, {t, d});
    ensure(encQkv_, {t, 3 * d});
    ensure(encAttn_, {t, d});
    ensure(encFfn_, {t, ffn});

    // Two convolutions, each gelu(conv + bias), then the positions.
    inf::conv1dK3(mel, false, frames, config_.numMelBins, conv1W.data(), conv1B.data(), d, 1, encConv1_.data(),
                  encColumns_.data(), true);
    float* x = out.data();
    // The layout flag differs from the first call because `mel` is [numMelBins, frames] while
    // `encConv1_` is [frames, d]. This call writes straight into `out`, which then serves as the
    // residual stream for every layer.
    inf::conv1dK3(encConv1_.data(), true, frames, d, conv2W.data(), conv2B.data(), d, 2, x, encColumns_.data(), true);
    const float* pos = encoderPositions.data();
    // Each element of the [t, d] states gets its position's embedding; work is split into chunks
    // of at least 65536 elements.
    inf::parallelFor(t * d, 65536, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) x[i] += pos[i];
    });

    for (const EncoderLayer& l : encoderLayers_) {
        norm(l.attnNorm, x, encH_.data(), t, d);
        // Self-attention: the rows of encQkv_ hold each position's query, key and value side by side.
        apply(l.qkv, encH_.data(), t, encQkv_.data());
        inf::AttentionArgs a;
        a.q = encQkv_.data();
        a.k = encQkv_.data() + d;
        a.v = encQkv_.data() + 2 * d;
        a.out = encAttn_.data();
        // The leading dimension 3*d steps from one position's query, key or value to the next
        // position's, across the joined row.
        a.ldq = a.ldk = a.ldv = 3 * d;
        a.ldo = d;
        a.queries = a.keys = t;
        a.heads = config_.encoderHeads;
        // For example, d = 768 with 12 heads gives a head width of 64 and a scale of 1/8.
        a.headDim = static_cast<int>(d / a.heads);
        a.scale = 1.0f / std::sqrt(static_cast<float>(a.headDim));
        inf::attention(a, encScratch_);
        // The attention output is projected and added to `x`, giving the residual. The
        // feed-forward below does the same after its own norm.
        apply(l.out, encAttn_.data(), t, x, true);
        norm(l.ffnNorm, x, encH_.data(), t, d);
        inf::linearGelu(encH_.data(), t, d, l.fc1.weight.data(), l.fc1.bias.data(), ffn, encFfn_.data());
        apply(l.fc2, encFfn_.data(), t, x, true);
    }
    // The final norm is done in place, so `out` ends up holding the normalised encoder output.
    norm(encoderNorm_, x, x, t, d);
}

DecoderState WhisperModel::newDecoderState() {
    // Every buffer is sized for the longest context, and cross keys and values are sized for all
    // source positions. `decode` therefore never allocates except for its recording pointers.
    DecoderState s;
    const int64_t d = config_.dModel, n = config_.maxTargetPositions, src = config_.maxSourcePositions;
    for (int i = 0; i < config_.decoderLayers; ++i) {
        s.selfK.emplace_back(std::vector<int64_t>{n, d});
        s.selfV.emplace_back(std::vector<int64_t>{n, d});
        s.crossK.emplace_back(std::vector<int64_t>{src, d});
        s.crossV.emplace_back(std::vector<int64_t>{src, d});
    }
    s.x = Tensor({n, d});
    s.h = Tensor({n, d});
    s.q = Tensor({n, d});
    s.attn = Tensor({n, d});
    s.ffn = Tensor({n, static_cast<int64_t>(config_.decoderFfn)});
    s.scratch.reserve(src);
    return s;
}

void WhisperModel::setEncoderOutput(DecoderState& s, const Tensor& enc) {
    // Only an output of the full [maxSourcePositions, dModel] shape is accepted, because the cross
    // caches are sized for exactly that many rows.
    if (enc.rank() != 2 || enc.dim(0) != config_.maxSourcePositions || enc.dim(1) != config_.dModel) {
        throw WhisperModelError("encoder output of shape " + enc.shapeText() + " does not fit the decoder");
    }
    for (int i = 0; i < config_.decoderLayers; ++i) {
        apply(decoderLayers_[i].cross.k, enc.data(), enc.dim(0), s.crossK[i].data());
        apply(decoderLayers_[i].cross.v, enc.data(), enc.dim(0), s.crossV[i].data());
    }
    // Resetting the length makes the next `decode` start at position 0 against this window's keys
    // and values.
    s.length_ = 0;
}

void WhisperModel::decode(DecoderState& s, const int* tokens, int count, float* logits, CrossAttentionRecord* record) {
    const int64_t d = config_.dModel, ffn = config_.decoderFfn;
    // An empty call returns before any check and leaves the cache untouched.
    if (count <= 0) return;
    // The check runs before anything is written, so an over-long call leaves the state as it was.
    if (s.length_ + count > config_.maxTargetPositions) {
        throw WhisperModelError("the decoder's context of " + std::to_string(config_.maxTargetPositions) + " tokens is full");
    }
    const int past = s.length_;
    float* x = s.x.data();
    for (int r = 0; r < count; ++r) {
        // A bad id throws partway through filling `x`, but `length_` has not advanced yet, so the
        // cache keeps its previous length.
        if (tokens[r] < 0 || tokens[r] >= config_.vocabSize) throw WhisperModelError("token id out of range");
        const float* e = tokenEmbedding.data() + static_cast<int64_t>(tokens[r]) * d;
        // Positions continue from the cache's length, so tokens fed in several calls get the same
        // positions as when they are fed at once.
        const float* p = decoderPositions.data() + static_cast<int64_t>(past + r) * d;
        for (int64_t i = 0; i < d; ++i) x[r * d + i] = e[i] + p[i];
    }
    const int heads = config_.decoderHeads;
    const int headDim = static_cast<int>(d / heads);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    std::vector<float*> recordHeads;
    for (int li = 0; li < config_.decoderLayers; ++li) {
        const DecoderLayer& l = decoderLayers_[li];
        // Self-attention over the cache and the new rows.
        norm(l.selfNorm, x, s.h.data(), count, d);
        apply(l.self.q, s.h.data(), count, s.q.data());
        // The new rows' keys and values are stored at rows past to past+count-1 before attention
        // runs, so each new token can attend to itself and to the tokens before it in the same
        // call.
        apply(l.self.k, s.h.data(), count, s.selfK[li].data() + past * d);
        apply(l.self.v, s.h.data(), count, s.selfV[li].data() + past * d);
        inf::AttentionArgs a;
        a.q = s.q.data();
        a.k = s.selfK[li].data();
        a.v = s.selfV[li].data();
        a.out = s.attn.data();
        a.ldq = a.ldk = a.ldv = a.ldo = d;
        a.queries = count;
        a.keys = past + count;
        a.heads = heads;
        a.headDim = headDim;
        a.scale = scale;
        // With past = 4 and count = 3, query row 0 (position 4) sees keys 0 to 4, and row 2 sees
        // keys 0 to 6.
        a.causalOffset = past;
        inf::attention(a, s.scratch);
        apply(l.self.out, s.attn.data(), count, x, true);
        // Cross-attention over the encoder output.
        norm(l.crossNorm, x, s.h.data(), count, d);
        apply(l.cross.q, s.h.data(), count, s.q.data());
        a.k = s.crossK[li].data();
        a.v = s.crossV[li].data();
        a.keys = config_.maxSourcePositions;
        // The encoder states carry no order limit, so every query sees all source positions.
        a.causalOffset = -1;
        if (record) {
            // Each pointer is indexed by head, and a head that is not recorded in this layer stays
            // null. Entries with a head index outside 0 to heads-1 get no scores.
            recordHeads.assign(static_cast<size_t>(heads), nullptr);
            bool any = false;
            for (size_t i = 0; i < record->heads.size(); ++i) {
                if (record->heads[i].first != li) continue;
                const int h = record->heads[i].second;
                if (h < 0 || h >= heads) continue;
                Tensor& block = record->scores[i];
                // A block must have one column per source position and a row for every token
                // decoded so far, because the scores are written at the rows of the tokens'
                // positions.
                if (block.rank() != 2 || block.dim(1) != a.keys || block.dim(0) < past + count) {
                    throw WhisperModelError("cross-attention record is too small");
                }
                // Scores start at row `past`, so a block filled over several calls lines up with
                // the token sequence. `alignmentScores` resets the cache first and so fills it
                // from row 0.
                recordHeads[static_cast<size_t>(h)] = block.data() + static_cast<int64_t>(past) * a.keys;
                any = true;
            }
            a.recordScores = any ? &recordHeads : nullptr;
        }
        inf::attention(a, s.scratch);
        a.recordScores = nullptr;
        apply(l.cross.out, s.attn.data(), count, x, true);
        // Feed-forward.
        norm(l.ffnNorm, x, s.h.data(), count, d);
        inf::linearGelu(s.h.data(), count, d, l.fc1.weight.data(), l.fc1.bias.data(), ffn, s.ffn.data());
        apply(l.fc2, s.ffn.data(), count, x, true);
    }
    // The length advances only after every layer has written its cache rows for these tokens.
    s.length_ += count;
    // The logits come from the final norm and the output projection without bias. Callers that
    // want only the recorded scores pass null and skip the vocabulary-wide product.
    if (logits) {
        norm(decoderNorm_, x, s.h.data(), count, d);
        inf::linear(s.h.data(), count, d, outputProjection.data(), nullptr, config_.vocabSize, logits);
    }
}

}  // namespace platform::whisper
