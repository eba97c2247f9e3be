// The diarizer's frame voice-activity detector: separable Jasper blocks and a perceptron head, one
// speech probability per encoder frame, from a NeMo `.nemo` archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/diarizer/JasperEncoder.h"
#include "platform/inference/AudioSamples.h"
#include "platform/inference/Tensor.h"
#include "platform/nemo/MelFrontEnd.h"

namespace platform::diarizer {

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

}  // namespace platform::diarizer
