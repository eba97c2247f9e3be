// The diarizer's speaker embedder: Jasper blocks with squeeze-excitation, attentive statistics
// pooling, then BatchNorm and a 1x1 convolution per embedding layer; the embedding is the last
// layer's raw output, as NeMo's speaker model gives it. Read from a NeMo `.nemo` archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/diarizer/JasperEncoder.h"
#include "platform/inference/AudioSamples.h"
#include "platform/inference/Tensor.h"
#include "platform/nemo/MelFrontEnd.h"

namespace platform::diarizer {

// How the speaker embedder computes its encoder's wide 1x1 convolutions (nearly all of its work):
// - float32;
// - bfloat16 products summed in float32: each value keeps its own relative precision, so channels
//   of very different magnitudes (as a trained network's are) lose nothing to one another; on
//   TitaNet-L-sized networks with trained-like channels the embeddings stayed within a cosine of
//   0.9993 of float32's (NeMo's own CPU autocast keeps 0.9989), and a meeting's speakers were
//   float32's. About half float32's time;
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
    // Embeddings [windows, embeddingSize] (not normalised), in the windows' order; windows of one
    // length run together. The activations' memory is kept for the next call (a recording's batches
    // follow one another) until releaseScratch().
    std::vector<float> embed(const std::vector<inference::AudioSamples>& windows) const;
    // Frees the memory kept between calls of embed (tens of megabytes at the real sizes).
    void releaseScratch() const;

private:
    SpeakerEmbeddingNetwork(nemo::MelFrontEnd mel, JasperEncoder encoder);
    struct Scratch;
    // One per compute thread.
    std::vector<std::unique_ptr<Scratch>> takeScratch() const;
    // The pooled statistics [2 channels] of the windows `members[0, count)` of `features`, which have
    // one length, into their rows of `pooled`.
    void poolGroup(const std::vector<inference::Tensor>& features, const int64_t* members, int64_t count,
                   Scratch& scratch, float* pooled) const;
    // Attentive statistics pooling of encoder output [windows, frames, channels] into the
    // scratch's pooled [windows, 2 channels].
    void pool(const float* encoded, int64_t windows, int64_t frames, Scratch& scratch) const;

    nemo::MelFrontEnd mel_;
    JasperEncoder encoder_;
    EmbedderPrecision precision_ = EmbedderPrecision::float32;
    mutable std::mutex scratchMutex_;
    mutable std::vector<std::unique_ptr<Scratch>> spare_;  // what the last call of embed left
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
