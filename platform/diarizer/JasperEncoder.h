// A stack of Jasper blocks (NeMo's ConvASREncoder), the encoder of both of the diarizer's networks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/inference/QuantisedProduct.h"
#include "platform/inference/Tensor.h"
#include "platform/inference/TorchCheckpoint.h"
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
        // A block's output in its successor's residual branch's input form, made while the rows
        // are in cache (valid for the block that follows).
        inference::LowPrecisionLinear::Rows residualRows;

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

}  // namespace platform::diarizer
