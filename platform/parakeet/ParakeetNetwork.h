#pragma once
// The Parakeet TDT network over float32 weights: the FastConformer encoder (dw_striding subsampling,
// relative-position self-attention, macaron feed-forward halves, convolution module), the LSTM
// prediction network and the joint with its token and duration outputs, decoded greedily.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/inference/Attention.h"
#include "platform/inference/QuantisedProduct.h"
#include "platform/inference/Tensor.h"
#include "platform/parakeet/ParakeetConfig.h"

namespace platform::parakeet {

using inference::Tensor;

// Where the weights come from: `get` returns the named tensor as float32 of the given shape and
// throws when it is missing or of another shape. `quantised`, when set, gives the weights of the
// linear layers that the source holds in 8 bits (nothing for the others). The encoder loads its
// layers side by side, so each function may be called from several threads at once.
struct WeightLookup {
    std::function<bool(const std::string&)> contains;
    std::function<Tensor(const std::string&, const std::vector<int64_t>&)> get;
    std::function<std::optional<inference::QuantisedMatrix>(const std::string&, const std::vector<int64_t>&)> quantised;
};

// A linear layer, with its weights in float32 or in 8 bits.
struct Linear {
    Tensor weight;                        // [out, in], empty when quantised
    inference::QuantisedMatrix quantised;  // [out, in], empty when in float32
    Tensor bias;                          // [out] or empty
    const float* biasData() const { return bias.empty() ? nullptr : bias.data(); }
    int64_t outputs() const { return quantised.empty() ? weight.dim(0) : quantised.outputs(); }
    size_t weightBytes() const;
};

struct Norm {
    Tensor gamma, beta;
};

struct ConformerLayerWeights {
    Norm normFF1, normAtt, normConv, normFF2, normOut;
    Linear ff1a, ff1b, ff2a, ff2b;
    Linear q, k, v, out, pos;
    Tensor posBiasU, posBiasV;  // [heads, headDim]
    Linear pointwise1, pointwise2;
    Tensor depthwise, depthwiseBias;  // [d, kernel], [d]: the batch norm folded in
};

// Work memory of one encoder call; kept by the caller so that repeated calls do not allocate.
struct EncoderWorkspace {
    Tensor x;  // the rows of the batch, and the encoder's output there
    // The layers' activations (h, q, k, v of [rows, dModel] each, then the wide buffer). Before the
    // layers start, the same memory holds a window's subsampling planes, one window at a time.
    Tensor layers;
    Tensor positions, projectedPositions;
    inference::AttentionScratch scratch;
    inference::QuantisedRows quantised;  // 8-bit rows shared by the products of one input
};

class ParakeetEncoder {
public:
    ParakeetEncoder(const ParakeetConfig& config, const WeightLookup& weights);

    // Encodes a batch of feature blocks, each [melBins, frames[i]] row-major, into out[i]
    // [encoderFrames(frames[i]), dModel]. Position-wise layers run over the whole batch at once.
    void encode(const std::vector<const float*>& mels, const std::vector<int>& frames, std::vector<Tensor>& out,
                EncoderWorkspace& work) const;
    // The same, leaving the output in the workspace: block i is rows [first[i], first[i + 1]) of
    // work.x ([rows, dModel]), valid until the workspace's next use. Returns `first`.
    std::vector<int64_t> encodeInPlace(const std::vector<const float*>& mels, const std::vector<int>& frames,
                                       EncoderWorkspace& work) const;

    // Whether the products run in 8 bits, and the bytes its weights hold in memory.
    bool quantised() const;
    size_t weightBytes() const;

private:
    // Where subsampling `frames` feature frames keeps its planes in the workspace's `layers`.
    struct SubsamplingLayout {
        // Offsets of the transposed input (later the flattened output), the planes after the
        // second stage, the other planes (per thread one after the first stage, then the next
        // stage's), the pointwise convolutions' block of columns; and the floats in all.
        int64_t flat = 0, planes = 0, otherPlanes = 0, columnBlock = 0, total = 0;
    };
    SubsamplingLayout subsamplingLayout(int frames) const;
    void subsample(const float* mel, int frames, float* out, EncoderWorkspace& work) const;
    // x += the feed-forward half of h ([rows, dModel] each), through `big` (a block of hidden rows).
    void feedForward(const Norm& norm, const Linear& a, const Linear& b, int64_t rows, float* x, float* h, float* big,
                     EncoderWorkspace& work) const;

    ParakeetConfig config_;
    Tensor conv0, conv0Bias;
    std::vector<Tensor> depthwise2d, depthwise2dBias, pointwise2d, pointwise2dBias;
    Linear preOut;
    std::vector<ConformerLayerWeights> layers_;
};

// One emitted token: its id, the encoder frame it was emitted at and the predicted duration.
struct TdtToken {
    int id = 0;
    int64_t frame = 0;
    int duration = 0;
    bool operator==(const TdtToken&) const = default;
};

// The decoder's state between frames: the LSTM's state after the last token, the joint's
// projection of the prediction output, and where decoding continues.
struct TdtState {
    std::vector<float> h, c;  // [layers, hidden]
    std::vector<float> g;     // [jointHidden]
    int64_t offset = 0;       // frames past the end of the last decoded range
    int symbols = 0;          // tokens emitted so far at the current frame
};

class ParakeetDecoder {
public:
    ParakeetDecoder(const ParakeetConfig& config, const WeightLookup& weights);

    // The state at the start of a sequence (the prediction network run on a zero embedding).
    TdtState initialState() const;
    // The joint's projection of encoder frames: f [frames, jointHidden].
    void projectEncoder(const float* encoder, int64_t frames, float* f) const;
    // Greedy TDT over frames [from, to) of f, continuing from `state` (label looping: a blank
    // advances by at least one frame; a token advances by its duration, and by one frame when the
    // max_symbols-th token in a row is emitted at one frame). Frames in the tokens are those of f.
    // `recordLogits`, when given, receives the joint outputs of every step.
    std::vector<TdtToken> greedy(const float* f, int64_t from, int64_t to, TdtState& state,
                                 std::vector<float>* recordLogits = nullptr) const;

    const ParakeetConfig& config() const { return config_; }
    // The bytes its weights hold in memory (the prediction network and the joint).
    size_t weightBytes() const;

private:
    void predict(int token, TdtState& state) const;

    ParakeetConfig config_;
    Tensor embedding;                      // [vocab + 1, hidden]
    std::vector<Tensor> wIH, wHH;          // per layer [4H, H]
    std::vector<Tensor> bias;              // per layer [4H]: both LSTM biases summed
    Linear jointPred, jointEnc, jointOut;
};

}  // namespace platform::parakeet
