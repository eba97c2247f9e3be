#pragma once
// The Whisper network: the audio encoder and the text decoder with its key/value cache, over the
// weights of a Transformers checkpoint (model.safetensors, float32, float16 or bfloat16).

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/inference/Attention.h"
#include "platform/inference/SafeTensors.h"
#include "platform/inference/Tensor.h"
#include "platform/whisper/WhisperConfig.h"

namespace platform::whisper {

using inference::Tensor;

struct LinearWeights {
    Tensor weight;  // [out, in]
    Tensor bias;    // [out] or empty
};

struct AttentionWeights {
    LinearWeights q, k, v, out;
};

struct LayerNormWeights {
    Tensor gamma, beta;
};

struct EncoderLayer {
    LayerNormWeights attnNorm, ffnNorm;
    // The query, key and value projections joined into one [3 * dModel, dModel] product (the key's
    // bias is zero), so that the encoder reads its input once and runs one large product instead of
    // three; `out` is the attention's output projection.
    LinearWeights qkv, out;
    LinearWeights fc1, fc2;
};

struct DecoderLayer {
    LayerNormWeights selfNorm, crossNorm, ffnNorm;
    AttentionWeights self, cross;
    LinearWeights fc1, fc2;
};

// Scores (scaled, before the softmax) of chosen cross-attention heads: for each (layer, head) pair
// a [tokens, sourcePositions] block, filled while decoding.
struct CrossAttentionRecord {
    std::vector<std::pair<int, int>> heads;
    std::vector<Tensor> scores;
};

class WhisperModel;

// The decoder's state for one encoder output: the cross-attention keys and values, computed once,
// and the self-attention cache of the tokens decoded so far. All memory is allocated up front.
class DecoderState {
public:
    int length() const { return length_; }
    // Forgets the decoded tokens; keeps the encoder output.
    void reset() { length_ = 0; }

private:
    friend class WhisperModel;
    int length_ = 0;
    std::vector<Tensor> selfK, selfV, crossK, crossV;  // per layer
    Tensor x, h, q, attn, ffn;                          // [maxTarget, ...] work rows
    inference::AttentionScratch scratch;
};

class WhisperModel {
public:
    // Reads config.json and the weights from a model folder.
    static std::unique_ptr<WhisperModel> load(const std::filesystem::path& folder);
    WhisperModel(WhisperConfig config, const inference::WeightStore& weights);

    const WhisperConfig& config() const { return config_; }
    int sourcePositions() const { return config_.maxSourcePositions; }

    // mel [numMelBins, 2 * sourcePositions] -> out [sourcePositions, dModel].
    void encode(const float* mel, Tensor& out);

    DecoderState newDecoderState();
    // Computes the cross-attention keys and values of an encoder output and clears the cache.
    void setEncoderOutput(DecoderState& state, const Tensor& encoderOut);
    // Appends tokens to the cache and writes their logits ([tokens, vocab]) when `logits` is not
    // null. `record` (optional) receives the chosen heads' cross-attention scores of these tokens.
    void decode(DecoderState& state, const int* tokens, int count, float* logits, CrossAttentionRecord* record = nullptr);

private:

    WhisperConfig config_;
    Tensor conv1W, conv1B, conv2W, conv2B, encoderPositions;
    std::vector<EncoderLayer> encoderLayers_;
    LayerNormWeights encoderNorm_;
    Tensor tokenEmbedding, decoderPositions, outputProjection;
    std::vector<DecoderLayer> decoderLayers_;
    LayerNormWeights decoderNorm_;

    // Encoder work memory, allocated on first use and kept.
    Tensor encConv1_, encColumns_, encH_, encQkv_, encAttn_, encFfn_;
    inference::AttentionScratch encScratch_;
};

}  // namespace platform::whisper
