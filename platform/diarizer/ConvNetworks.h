// The diarizer's two networks on the shared inference kernels: a frame voice-activity detector
// (separable Jasper blocks and a perceptron head, one speech probability per encoder frame) and a
// speaker embedder (Jasper blocks with squeeze-excitation, attentive statistics pooling, then
// BatchNorm and a 1x1 convolution per embedding layer; the embedding is the last layer's raw output,
// as NeMo's speaker model gives it). Both read NeMo `.nemo` archives; the block list comes from the
// configuration, so tensor names follow it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/inference/AudioSamples.h"
#include "platform/inference/QuantisedProduct.h"
#include "platform/inference/Tensor.h"
#include "platform/inference/TorchCheckpoint.h"
#include "platform/nemo/MelFrontEnd.h"
#include "platform/nemo/NemoConfig.h"

namespace platform::diarizer {

// A stack of Jasper blocks (NeMo's ConvASREncoder) on time-major activations [batch, time, channels].
class JasperEncoder {
public:
    // Reads `encoder.jasper` of the configuration and the weights under `prefix`. BatchNorm is
    // folded into the convolutions. Throws NemoFormatError for shapes or options it does not support.
    static JasperEncoder load(const nemo::NemoConfig& config, const inference::TorchCheckpoint& checkpoint,
                              const std::string& prefix = "encoder.encoder.");

    int64_t inputChannels() const { return inputChannels_; }
    int64_t outputChannels() const { return outputChannels_; }
    int64_t outputFrames(int64_t inputFrames) const;
    // The product of the strides: input frames per output frame.
    int64_t totalStride() const;
    // How many input frames on each side can reach an output frame (of a chunkable encoder).
    int64_t receptiveRadius() const;
    // Whether the encoder can run over a long input in overlapping chunks with the same result as one
    // pass: no squeeze-excitation (which averages over the whole input) and symmetric padding.
    bool chunkable() const;

    // Computes the 1x1 convolutions of every block but the first in `form` from now on.
    void lowerPrecision(inference::LowPrecisionLinear::Form form);

    // `input` [batch, time, inputChannels] to `output` [batch, outputFrames(time), outputChannels].
    void forward(const float* input, int64_t batch, int64_t time, std::vector<float>& output) const;

    // The activations of a pass: buffers the blocks take turns with (a block's input stays whole
    // for its residual branch), grown as needed and left uninitialised, so that the threads
    // writing a layer's rows are the first to touch their pages. Reusing one for several passes
    // saves allocating and faulting in the pages each time.
    class Workspace {
    public:
        float* ensure(int buffer, int64_t size);
        // Rows in a low-precision product's input form.
        inference::LowPrecisionLinear::Rows lowPrecisionRows;

    private:
        std::unique_ptr<float[]> data_[4];
        int64_t capacity_[4] = {};
    };
    // As forward, into `workspace`: returns where the output lies there (valid until its next use).
    const float* run(const float* input, int64_t batch, int64_t time, Workspace& workspace) const;

    struct Conv {
        int64_t in = 0, out = 0, kernel = 1, stride = 1, dilation = 1;
        int64_t padLeft = 0, padRight = 0;  // zero frames before and after the input
        std::vector<float> depthwise;  // [kernel, in] (empty: a plain 1x1 convolution)
        std::vector<float> pointwise;  // [out, in], BatchNorm folded in
        std::vector<float> bias;       // [out]
        inference::LowPrecisionLinear lowered;  // the pointwise product in low precision, when set
    };
    struct SqueezeExcite {
        int64_t channels = 0, reduced = 0;
        inference::Tensor fc1, fc2;  // [reduced, channels], [channels, reduced]
    };
    struct Block {
        std::vector<Conv> repeats;
        std::optional<SqueezeExcite> se;
        std::optional<Conv> residual;  // a 1x1 convolution of the block's input...
        int64_t residualStride = 1;    // ...over every residualStride-th frame...
        bool residualMax = false;      // ...added to the output, or the larger of the two taken
    };

private:
    int64_t inputChannels_ = 0, outputChannels_ = 0;
    std::vector<Block> blocks_;
};

// The activation between the layers of the VAD's perceptron head.
enum class HeadActivation { relu, sigmoid, tanh, selu, celu };

// The frame VAD: speech probability per encoder frame.
class FrameVadNetwork {
public:
    static std::shared_ptr<const FrameVadNetwork> loadArchive(const std::filesystem::path& nemoFile);

    double frameSeconds() const;
    // The log-mel features the network sees: [melBins, frames].
    inference::Tensor features(std::span<const float> samples) const { return mel_.features(samples); }
    // Encoder output [frames, channels] of the whole input in one pass (for parity tests).
    std::vector<float> encode(const inference::Tensor& features, int64_t& frames) const;
    // Speech probabilities of the whole recording. The mel and the encoder run over chunks of
    // `chunkFrames` output frames with enough context on each side that the result equals one
    // pass; a mel normalised per feature takes its statistics from a first pass over the chunks.
    // An encoder that is not chunkable runs in one pass.
    std::vector<float> probabilities(inference::AudioSamples samples, int64_t chunkFrames = 4000) const;

private:
    FrameVadNetwork(nemo::MelFrontEnd mel, JasperEncoder encoder) : mel_(std::move(mel)), encoder_(std::move(encoder)) {}
    std::vector<float> head(const std::vector<float>& encoded, int64_t frames) const;
    void activate(std::vector<float>& values) const;

    nemo::MelFrontEnd mel_;
    JasperEncoder encoder_;
    std::vector<inference::Tensor> weights_, biases_;  // the perceptron's linear layers
    HeadActivation activation_ = HeadActivation::relu;
    int speechClass_ = 1;
};

// How the speaker embedder computes its encoder's wide 1x1 convolutions (nearly all of its work):
// - float32;
// - bfloat16 products summed in float32: each value keeps its own relative precision, so channels
//   of very different magnitudes (as a trained network's are) lose nothing to one another; the
//   embeddings stay within a cosine of about 0.9999 of float32's, closer than NeMo's own CPU
//   autocast, and the speakers found are float32's;
// - int8: 8-bit rows scaled by each row's largest value; where a trained network's channels differ
//   in magnitude the small ones lose most of their bits, and a meeting's speakers can change.
//   Kept for comparison only;
// - automatic: bfloat16 where the processor has it (AVX-512 BF16), float32 elsewhere.
enum class EmbedderPrecision { float32, int8, bfloat16, automatic };
const char* embedderPrecisionName(EmbedderPrecision precision);

// The speaker embedder.
class SpeakerEmbeddingNetwork {
public:
    // Throws NemoFormatError when int8 or bfloat16 is asked for where its products are not available.
    static std::shared_ptr<const SpeakerEmbeddingNetwork> loadArchive(
        const std::filesystem::path& nemoFile, EmbedderPrecision precision = EmbedderPrecision::automatic);
    // float32, int8 or bfloat16: the precision it runs in.
    EmbedderPrecision precision() const { return precision_; }
    ~SpeakerEmbeddingNetwork();

    int64_t embeddingSize() const { return embeddingSize_; }
    int sampleRate() const { return mel_.settings().sampleRate; }
    // Features of one window, normalised per feature over that window: [melBins, frames].
    inference::Tensor features(std::span<const float> samples) const { return mel_.features(samples); }
    // Encoder output [frames, channels] of one window (for parity tests).
    std::vector<float> encode(std::span<const float> samples, int64_t& frames) const;
    // Embeddings [windows, embeddingSize] (not normalised) of windows that all have the same length;
    // they run as one batch. The activations' memory is kept for the next call (a recording's
    // batches follow one another) until releaseScratch().
    std::vector<float> embed(const std::vector<inference::AudioSamples>& windows) const;
    // Frees the memory kept between calls of embed (tens of megabytes at the real sizes).
    void releaseScratch() const;

private:
    SpeakerEmbeddingNetwork(nemo::MelFrontEnd mel, JasperEncoder encoder);
    struct Scratch;
    std::unique_ptr<Scratch> takeScratch() const;
    // Attentive statistics pooling of encoder output [windows, frames, channels] into the
    // scratch's pooled [windows, 2 channels].
    void pool(const float* encoded, int64_t windows, int64_t frames, Scratch& scratch) const;

    nemo::MelFrontEnd mel_;
    JasperEncoder encoder_;
    EmbedderPrecision precision_ = EmbedderPrecision::float32;
    mutable std::mutex scratchMutex_;
    mutable std::unique_ptr<Scratch> spare_;  // what the last call of embed left
    int64_t channels_ = 0, attention_ = 0, embeddingSize_ = 0;
    std::vector<float> tdnnX_, tdnnStats_;  // [attention, channels], [attention, 2 channels]
    std::vector<float> tdnnBias_, tdnnScale_, tdnnShift_;
    inference::Tensor attentionWeight_, attentionBias_;  // [channels, attention], [channels]
    struct EmbeddingLayer {
        int64_t in = 0, out = 0;
        std::vector<float> weight, bias;  // [out, in] with the BatchNorm folded in, [out]
    };
    std::vector<EmbeddingLayer> embeddingLayers_;
};

}  // namespace platform::diarizer
