#include "platform/diarizer/JasperEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>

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
using parts::BatchNorm;
using parts::copyOf;
using parts::readBatchNorm;
using parts::sigmoid;

namespace {

// Folds BatchNorm into the pointwise weights [out, in] and bias [out].
void fold(JasperEncoder::Conv& conv, const BatchNorm& bn) {
    for (int64_t o = 0; o < conv.out; ++o) {
        const float s = bn.scale[static_cast<size_t>(o)];
        for (int64_t i = 0; i < conv.in; ++i) conv.pointwise[static_cast<size_t>(o * conv.in + i)] *= s;
        conv.bias[static_cast<size_t>(o)] = conv.bias[static_cast<size_t>(o)] * s + bn.shift[static_cast<size_t>(o)];
    }
}

// `repeat` convolutions of one block, each followed by its BatchNorm, in module order.
JasperEncoder::Conv readConv(const TorchCheckpoint& ckpt, const std::string& prefix, int64_t& module, int64_t in,
                             int64_t out, int64_t kernel, int64_t stride, int64_t dilation, bool separable,
                             std::pair<int64_t, int64_t> padding = {0, 0}) {
    JasperEncoder::Conv conv;
    conv.in = in;
    conv.out = out;
    conv.kernel = kernel;
    conv.stride = stride;
    conv.dilation = dilation;
    conv.padLeft = padding.first;
    conv.padRight = padding.second;
    if (separable) {
        const Tensor dw = ckpt.get(prefix + std::to_string(module) + ".conv.weight", {in, 1, kernel});
        conv.depthwise.resize(static_cast<size_t>(kernel * in));
        for (int64_t c = 0; c < in; ++c)
            for (int64_t j = 0; j < kernel; ++j) conv.depthwise[static_cast<size_t>(j * in + c)] = dw[c * kernel + j];
        ++module;
        conv.pointwise = copyOf(ckpt.get(prefix + std::to_string(module) + ".conv.weight", {out, in, 1}));
    } else {
        if (kernel != 1 || stride != 1)
            throw NemoFormatError("model_config.yaml: only separable convolutions wider than 1 are supported");
        conv.pointwise = copyOf(ckpt.get(prefix + std::to_string(module) + ".conv.weight", {out, in, 1}));
    }
    const std::string biasName = prefix + std::to_string(module) + ".conv.bias";
    conv.bias = ckpt.contains(biasName) ? copyOf(ckpt.get(biasName, {out})) : std::vector<float>(static_cast<size_t>(out), 0.0f);
    ++module;
    fold(conv, readBatchNorm(ckpt, prefix + std::to_string(module) + ".", out, 1e-3f));
    ++module;
    return conv;
}

int64_t firstOf(const NemoConfig& config, const std::string& path, int64_t fallback) {
    if (!config.has(path)) return fallback;
    if (config.isList(path)) {
        const std::vector<int64_t> values = config.integers(path);
        if (values.size() != 1) throw NemoFormatError("model_config.yaml: " + path + " must have one value");
        return values[0];
    }
    return config.integer(path);
}

int64_t convOutput(int64_t time, const JasperEncoder::Conv& c) {
    return (time + c.padLeft + c.padRight - c.dilation * (c.kernel - 1) - 1) / c.stride + 1;
}

// The frames of a 1x1 convolution's output with a stride (NeMo's strided residual branch).
int64_t stridedOutput(int64_t time, int64_t stride) { return (time - 1) / stride + 1; }

// The hot elementwise loops run as compiled for the processor's instruction set (Dispatch).
using inference::Dispatch;

[[gnu::always_inline]] inline bool inRange(int64_t frame, int64_t time) { return frame >= 0 && frame < time; }

// Channels [ch0, ch0 + width) of rows [firstRow, endRow) of a depthwise convolution (see
// depthwiseRows), width at most 64: the sums over the taps stay in registers, the first tap
// multiplied and the others added in order. A whole block passes its width as a constant, so that
// its loops have a fixed length. (A free function inlined into each instruction-set variant: a
// lambda's body would be compiled for the plain instruction set.)
//
// Where kRowBlock consecutive rows of one window all have every tap inside the input (a stride of 1),
// they are computed together, 16 channels at a time: each tap's weights are read once for all the
// rows and each input row once per tap that reaches it, where one row at a time read both for every
// multiply-add, which bounded the loop on its loads. Each row's sum is still its first tap's product
// with the others added in order, so the values are the same.
constexpr int64_t kRowBlock = 8;

// 16 floats as one value, so that the row block's sums are held in registers (as an array of floats
// they were kept in memory).
typedef float Lanes __attribute__((vector_size(64)));
// (Through a reference: a vector value returned would be passed differently with and without AVX-512.)
[[gnu::always_inline]] inline void loadLanes(Lanes& v, const float* p) { std::memcpy(&v, p, sizeof v); }

[[gnu::always_inline]] inline void depthwiseRowBlock(const float* input, const JasperEncoder::Conv* c, float* out,
                                                     int64_t firstFrame, int64_t ch0, int64_t width) {
    const int64_t channels = c->in, step = c->dilation * channels;
    for (int64_t i0 = 0; i0 < width; i0 += 16) {
        Lanes sum[kRowBlock], tap, x;
        const float* in = input + firstFrame * channels + i0;
        const float* w = c->depthwise.data() + ch0 + i0;
        loadLanes(tap, w);
#pragma GCC unroll 8
        for (int64_t r = 0; r < kRowBlock; ++r) {
            loadLanes(x, in + r * channels);
            sum[r] = tap * x;
        }
        for (int64_t j = 1; j < c->kernel; ++j) {
            in += step;
            w += channels;
            loadLanes(tap, w);
#pragma GCC unroll 8
            for (int64_t r = 0; r < kRowBlock; ++r) {
                loadLanes(x, in + r * channels);
                sum[r] += tap * x;
            }
        }
#pragma GCC unroll 8
        for (int64_t r = 0; r < kRowBlock; ++r) std::memcpy(out + r * channels + i0, &sum[r], sizeof(Lanes));
    }
}

template <typename Width>
[[gnu::always_inline]] inline void depthwiseChannels(const float* x, int64_t time, const JasperEncoder::Conv* c, float* y,
                                                     int64_t yFirstRow, int64_t outTime, int64_t firstRow,
                                                     int64_t endRow, int64_t ch0, Width width) {
    const int64_t channels = c->in;
    const int64_t reach = (c->kernel - 1) * c->dilation - c->padLeft;  // the last tap's frame past t
    for (int64_t row = firstRow; row < endRow; ++row) {
        const int64_t b = row / outTime, t = row % outTime;
        const float* input = x + b * time * channels + ch0;
        float* out = y + (row - yFirstRow) * channels + ch0;
        if (width % 16 == 0 && c->stride == 1 && row + kRowBlock <= endRow && t + kRowBlock <= outTime &&
            t >= c->padLeft && t + kRowBlock - 1 + reach < time) {
            depthwiseRowBlock(input, c, out, t - c->padLeft, ch0, width);
            row += kRowBlock - 1;
            continue;
        }
        // The taps that land inside the input, [firstTap, endTap): they are contiguous.
        int64_t firstTap = 0, endTap = c->kernel;
        while (firstTap < endTap && !inRange(t * c->stride + firstTap * c->dilation - c->padLeft, time)) ++firstTap;
        while (endTap > firstTap && !inRange(t * c->stride + (endTap - 1) * c->dilation - c->padLeft, time)) --endTap;
        if (firstTap == endTap) {
            for (int64_t i = 0; i < width; ++i) out[i] = 0.0f;
            continue;
        }
        float sum[64];
        {
            const float* in = input + (t * c->stride + firstTap * c->dilation - c->padLeft) * channels;
            const float* w = c->depthwise.data() + firstTap * channels + ch0;
            for (int64_t i = 0; i < width; ++i) sum[i] = w[i] * in[i];
        }
        for (int64_t j = firstTap + 1; j < endTap; ++j) {
            const float* in = input + (t * c->stride + j * c->dilation - c->padLeft) * channels;
            const float* w = c->depthwise.data() + j * channels + ch0;
            for (int64_t i = 0; i < width; ++i) sum[i] += w[i] * in[i];
        }
        for (int64_t i = 0; i < width; ++i) out[i] = sum[i];
    }
}

// Rows [firstRow, endRow) of y[b, t', c] = sum_j w[j, c] x[b, t' * stride + j * dilation - padLeft, c]
// (time-major, zero padding); row r goes to y + (r - yFirstRow) * channels. One block of channels
// over all the rows before the next, so that the input rows a block reads stay in the core's first
// cache from one output row to the next (summing into the output row in memory instead loaded and
// stored it once per tap, which bounded the loop).
[[gnu::always_inline]] inline void depthwiseRows(const float* x, int64_t time, const JasperEncoder::Conv* c, float* y,
                                                 int64_t yFirstRow, int64_t outTime, int64_t firstRow, int64_t endRow) {
    constexpr int64_t kBlock = 64;
    const int64_t channels = c->in, blocked = channels / kBlock * kBlock;
    for (int64_t ch0 = 0; ch0 < blocked; ch0 += kBlock)
        depthwiseChannels(x, time, c, y, yFirstRow, outTime, firstRow, endRow, ch0,
                          std::integral_constant<int64_t, kBlock>{});
    if (blocked < channels)
        depthwiseChannels(x, time, c, y, yFirstRow, outTime, firstRow, endRow, blocked, channels - blocked);
}

// For every window of the batch in one parallel loop (one fork per layer, not one per window).
void depthwise(const float* x, int64_t batch, int64_t time, const JasperEncoder::Conv& c, float* y, int64_t outTime) {
    const int64_t rows = batch * outTime;
    const int64_t minRows = std::max<int64_t>(1, 200000 / std::max<int64_t>(1, c.in * c.kernel));
    inference::parallelFor(rows, minRows, [&](int64_t firstRow, int64_t endRow) {
        Dispatch<depthwiseRows>::run(x, time, &c, y, int64_t{0}, outTime, firstRow, endRow);
    });
}

// The depthwise convolution straight into the low-precision rows of the pointwise product that
// follows: a few rows at a time are computed into a buffer of the thread and converted while in cache.
void depthwiseLowered(const float* x, int64_t batch, int64_t time, const JasperEncoder::Conv& c,
                      inference::LowPrecisionLinear::Rows& lowered, int64_t outTime) {
    const int64_t rows = batch * outTime;
    const int64_t minRows = std::max<int64_t>(1, 200000 / std::max<int64_t>(1, c.in * c.kernel));
    constexpr int64_t kRows = 16;
    inference::parallelFor(rows, minRows, [&](int64_t firstRow, int64_t endRow) {
        thread_local std::vector<float> tile;
        tile.resize(static_cast<size_t>(kRows * c.in));
        for (int64_t r0 = firstRow; r0 < endRow; r0 += kRows) {
            const int64_t r1 = std::min(endRow, r0 + kRows);
            Dispatch<depthwiseRows>::run(x, time, &c, tile.data(), r0, outTime, r0, r1);
            c.lowered.encode(tile.data(), r1 - r0, lowered, r0);
        }
    });
}

// Rows [first, last) of a block's output: gated (when `gate`), with the residual branch added or the
// larger of the two taken (when `residual`), through the ReLU.
[[gnu::always_inline]] inline void blockOutputRows(float* y, int64_t channels, int64_t time, const float* gate,
                                                   const float* residual, bool takeMax, int64_t first, int64_t last) {
    for (int64_t row = first; row < last; ++row) {
        float* out = y + row * channels;
        const float* g = gate ? gate + row / time * channels : nullptr;
        const float* add = residual ? residual + row * channels : nullptr;
        if (g && add && !takeMax) {
            for (int64_t ch = 0; ch < channels; ++ch) out[ch] = std::max(out[ch] * g[ch] + add[ch], 0.0f);
            continue;
        }
        for (int64_t ch = 0; ch < channels; ++ch) {
            float v = out[ch];
            if (g) v *= g[ch];
            if (add) v = takeMax ? std::max(v, add[ch]) : v + add[ch];
            out[ch] = v > 0.0f ? v : 0.0f;
        }
    }
}

// Far beyond any published network: a stride or dilation of 64, input frames per output frame.
constexpr int64_t kMaxStep = 64;
constexpr int64_t kMaxTotalStride = 4096;

}  // namespace

JasperEncoder JasperEncoder::load(const NemoConfig& config, const TorchCheckpoint& ckpt, const std::string& prefix) {
    JasperEncoder encoder;
    encoder.inputChannels_ = config.integer("encoder.feat_in");
    // With no input channels a block's weights are empty whatever its filters claim, and its zero
    // bias would be sized by the claim alone.
    if (encoder.inputChannels_ < 1) throw NemoFormatError("model_config.yaml: encoder.feat_in must be positive");
    const std::string activation = config.text("encoder.activation", "relu");
    if (activation != "relu") throw NemoFormatError("model_config.yaml: encoder.activation " + activation + " is not supported");
    // Options NeMo's encoder has that change the network in ways this engine does not compute; each
    // is refused by name rather than read wrongly.
    const auto refuse = [](const std::string& option, const std::string& value) {
        throw NemoFormatError("model_config.yaml: " + option + " " + value + " is not supported");
    };
    if (config.text("encoder.normalization_mode", "batch") != "batch")
        refuse("encoder.normalization_mode", config.text("encoder.normalization_mode"));
    if (config.integer("encoder.frame_splicing", 1) != 1)
        refuse("encoder.frame_splicing", std::to_string(config.integer("encoder.frame_splicing")));
    if (config.boolean("encoder.quantize", false)) refuse("encoder.quantize", "true");
    // A block without its own residual_mode takes the one in force before it: the encoder's, or the
    // last block's that named one (NeMo reassigns the one variable as it goes).
    std::string residualMode = config.text("encoder.residual_mode", "add");
    const int64_t count = config.listSize("encoder.jasper");
    int64_t in = encoder.inputChannels_;
    int64_t totalStride = 1;
    for (int64_t i = 0; i < count; ++i) {
        const std::string b = "encoder.jasper." + std::to_string(i) + ".";
        const std::string blockPrefix = prefix + std::to_string(i) + ".";
        const int64_t filters = config.integer(b + "filters");
        const int64_t repeat = config.integer(b + "repeat", 1);
        const int64_t kernel = firstOf(config, b + "kernel", 1);
        const int64_t stride = firstOf(config, b + "stride", 1);
        const int64_t dilation = firstOf(config, b + "dilation", 1);
        const bool separable = config.boolean(b + "separable", false);
        const bool residual = config.boolean(b + "residual", false);
        const bool se = config.boolean(b + "se", false);
        const int64_t futureContext = config.integer(b + "future_context", -1);
        residualMode = config.text(b + "residual_mode", residualMode);
        // Strides and dilations size no weights, so only these bounds keep the frame arithmetic
        // (paddings, the receptive radius, the total stride) far from overflowing.
        if (repeat < 1 || filters < 1 || kernel < 1 || kernel % 2 == 0 || stride < 1 || dilation < 1 ||
            stride > kMaxStep || dilation > kMaxStep || futureContext > kMaxStep * kMaxStep)
            throw NemoFormatError("model_config.yaml: encoder block " + std::to_string(i) + " is not supported");
        const std::string where = "encoder block " + std::to_string(i) + " option ";
        if (stride > 1 && dilation > 1)
            throw NemoFormatError("model_config.yaml: encoder block " + std::to_string(i) +
                                  " has both a stride and a dilation, which NeMo does not build");
        if (config.boolean(b + "stride_last", false)) refuse(where + "stride_last", "true");
        if (config.integer(b + "groups", 1) != 1) refuse(where + "groups", std::to_string(config.integer(b + "groups")));
        if (config.integer(b + "heads", -1) != -1) refuse(where + "heads", std::to_string(config.integer(b + "heads")));
        if (config.boolean(b + "residual_dense", false)) refuse(where + "residual_dense", "true");
        if (config.number(b + "kernel_size_factor", 1.0) != 1.0)
            refuse(where + "kernel_size_factor", config.text(b + "kernel_size_factor"));

        // NeMo's padding: symmetric "same" padding, or with future_context >= 0 that many frames on
        // the right and the rest of the kernel on the left (symmetric again when the kernel is no
        // wider than the future context; with a dilation, NeMo's own formula).
        std::pair<int64_t, int64_t> padding{dilation * (kernel - 1) / 2, dilation * (kernel - 1) / 2};
        if (futureContext >= 0 && kernel > futureContext) {
            padding = dilation > 1 ? std::pair{dilation * kernel - 1 - dilation * futureContext, dilation * futureContext}
                                   : std::pair{kernel - 1 - futureContext, futureContext};
        }

        Block block;
        int64_t module = 0;
        int64_t c = in;
        for (int64_t r = 0; r < repeat; ++r) {
            totalStride *= stride;
            if (totalStride > kMaxTotalStride)
                throw NemoFormatError("model_config.yaml: the encoder's strides multiply beyond " +
                                      std::to_string(kMaxTotalStride));
            block.repeats.push_back(
                readConv(ckpt, blockPrefix + "mconv.", module, c, filters, kernel, stride, dilation, separable, padding));
            if (r + 1 < repeat) module += 2;  // activation and dropout
            c = filters;
        }
        if (se) {
            // se_context_size only matters in training: at inference NeMo averages over the whole input.
            SqueezeExcite s;
            s.channels = filters;
            const std::string sePrefix = blockPrefix + "mconv." + std::to_string(module) + ".fc.";
            s.fc1 = ckpt.get(sePrefix + "0.weight");
            if (s.fc1.rank() != 2 || s.fc1.dim(1) != filters) throw NemoFormatError(sePrefix + "0.weight has shape " + s.fc1.shapeText());
            s.reduced = s.fc1.dim(0);
            s.fc2 = ckpt.get(sePrefix + "2.weight", {filters, s.reduced});
            block.se = std::move(s);
        }
        if (residual) {
            // "add" and "stride_add" add the branches; NeMo takes the larger of the two for any other mode.
            block.residualStride = residualMode == "stride_add" ? stride : 1;
            block.residualMax = residualMode != "add" && residualMode != "stride_add";
            // The two branches must meet frame for frame (NeMo fails at run time otherwise).
            for (int64_t t = 1; t <= 4 * kMaxStep; ++t) {
                int64_t main = t;
                for (const Conv& conv : block.repeats) main = convOutput(main, conv);
                if (main != stridedOutput(t, block.residualStride))
                    throw NemoFormatError("model_config.yaml: encoder block " + std::to_string(i) +
                                          " has a residual branch whose length differs from the block's output");
            }
            int64_t resModule = 0;
            block.residual = readConv(ckpt, blockPrefix + "res.0.", resModule, in, filters, 1, 1, 1, false);
        }
        encoder.blocks_.push_back(std::move(block));
        in = filters;
    }
    encoder.outputChannels_ = in;
    return encoder;
}

void JasperEncoder::lowerPrecision(inference::LowPrecisionLinear::Form form) {
    const auto lower = [&](Conv& c) {
        c.lowered = inference::LowPrecisionLinear(c.pointwise.data(), c.bias.data(), c.out, c.in, form);
        std::vector<float>().swap(c.pointwise);  // only the lowered weights are used from now on
    };
    // The first block, which reads the mel, costs little and sees the rawest signal: it stays in float32.
    for (size_t i = 1; i < blocks_.size(); ++i) {
        for (Conv& c : blocks_[i].repeats) lower(c);
        if (blocks_[i].residual) lower(*blocks_[i].residual);
    }
}

bool JasperEncoder::chunkable() const {
    for (const Block& b : blocks_) {
        if (b.se) return false;
        for (const Conv& c : b.repeats)
            if (c.padLeft != c.dilation * (c.kernel - 1) / 2 || c.padRight != c.padLeft) return false;
    }
    return true;
}

int64_t JasperEncoder::outputFrames(int64_t frames) const {
    for (const Block& b : blocks_)
        for (const Conv& c : b.repeats) frames = convOutput(frames, c);
    return frames;
}

int64_t JasperEncoder::totalStride() const {
    int64_t s = 1;
    for (const Block& b : blocks_)
        for (const Conv& c : b.repeats) s *= c.stride;
    return s;
}

int64_t JasperEncoder::receptiveRadius() const {
    int64_t radius = 0, stride = 1;
    for (const Block& b : blocks_)
        for (const Conv& c : b.repeats) {
            radius += c.dilation * (c.kernel - 1) / 2 * stride;
            stride *= c.stride;
        }
    return radius + stride;
}

namespace {

// A buffer grown to hold `size` elements (the old pages go before the new ones are taken), never cleared.
template <typename T>
T* grown(std::unique_ptr<T[]>& data, int64_t& capacity, int64_t size) {
    if (capacity < size) {
        data.reset();
        capacity = 0;
        data.reset(new T[static_cast<size_t>(size)]);
        capacity = size;
    }
    return data.get();
}

}  // namespace

float* JasperEncoder::Workspace::ensure(int buffer, int64_t size) { return grown(data_[buffer], capacity_[buffer], size); }

void JasperEncoder::forward(const float* input, int64_t batch, int64_t time, std::vector<float>& output) const {
    Workspace workspace;
    const float* out = run(input, batch, time, workspace);
    output.assign(out, out + batch * outputFrames(time) * outputChannels_);
}

namespace {

using Workspace = JasperEncoder::Workspace;
using Conv = JasperEncoder::Conv;
using Block = JasperEncoder::Block;

// Where a block's activations lie among the workspace's four buffers (what the block computes is in
// run, where it computes it is here). The block's input stays whole in its buffer for the residual
// branch; of the other three, one takes the depthwise outputs and then the residual branch, and the
// pointwise outputs alternate between the other two. The first block's input is the caller's, so all
// four are free there.
//
// Where no repeat needs the depthwise buffer (their depthwise outputs go straight to low-precision
// rows), the residual branch is taken first: the input is then not needed after the first repeat,
// and the repeats alternate between its buffer and one other, so a group's activations take three
// buffers instead of four.
struct BufferPlan {
    int input = -1;           // the buffer holding the block's input (-1: the caller's memory)
    int spread = 0;           // the depthwise outputs, then the residual branch
    int outputs[2] = {0, 0};  // the repeats' outputs, in turn
    bool residualFirst = false;

    static BufferPlan forBlock(const Block& block, int input) {
        BufferPlan plan;
        plan.input = input;
        int free[4], n = 0;
        for (int i = 0; i < 4; ++i)
            if (i != input) free[n++] = i;
        plan.residualFirst = block.residual && input >= 0;
        for (const Conv& c : block.repeats)
            plan.residualFirst = plan.residualFirst && (c.depthwise.empty() || !c.lowered.empty());
        plan.spread = free[0];
        plan.outputs[0] = free[1];
        plan.outputs[1] = plan.residualFirst ? input : free[2];
        return plan;
    }
    int outputOf(size_t repeat) const { return outputs[repeat % 2]; }
};

// Whether the block's residual branch reads its input in low precision frame for frame: the preceding
// block's output pass then gives it its rows (Workspace::residualRows).
bool residualTakesPreparedRows(const Block& block) {
    return block.residual && !block.residual->lowered.empty() && block.residualStride == 1;
}

// The residual branch of the block's input x [batch, time, in] at the block's `frames` output frames,
// into r [batch, frames, out]; `prepared`: x in the branch's input form already.
void residualBranch(const Block& block, const float* x, int64_t batch, int64_t time, int64_t frames, float* r,
                    const inference::LowPrecisionLinear::Rows* prepared) {
    const Conv& res = *block.residual;
    if (prepared) {
        res.lowered.runPrepared(*prepared, r);
        return;
    }
    const auto product = [&](const float* rows) {
        if (!res.lowered.empty()) res.lowered.run(rows, batch * frames, r);
        else inference::linear(rows, batch * frames, res.in, res.pointwise.data(), res.bias.data(), res.out, r);
    };
    if (block.residualStride == 1) {
        product(x);
        return;
    }
    // Every stride-th input frame: the block's own stride on its 1x1 branch.
    std::vector<float> picked(static_cast<size_t>(batch * frames * res.in));
    for (int64_t bt = 0; bt < batch * frames; ++bt)
        std::copy_n(x + ((bt / frames) * time + (bt % frames) * block.residualStride) * res.in, res.in,
                    picked.data() + bt * res.in);
    product(picked.data());
}

// One repeat of a block on x [batch, time, in]: the depthwise convolution (when separable) into the
// plan's depthwise buffer, then the pointwise one into buffer `out`, through a ReLU when `inner`.
// Returns the output [batch, convOutput(time), c.out].
const float* repeat(const Conv& c, const float* x, int64_t batch, int64_t time, bool inner, const BufferPlan& plan,
                    int out, Workspace& workspace) {
    const int64_t outTime = convOutput(time, c);
    const int64_t rows = batch * outTime;
    if (!c.depthwise.empty() && !c.lowered.empty()) {
        inference::LowPrecisionLinear::Rows& lowered = workspace.lowPrecisionRows;
        c.lowered.prepare(lowered, rows);
        depthwiseLowered(x, batch, time, c, lowered, outTime);
        float* y = workspace.ensure(out, rows * c.out);
        c.lowered.runPrepared(lowered, y, inner);
        return y;
    }
    const float* source = x;
    if (!c.depthwise.empty()) {
        float* spread = workspace.ensure(plan.spread, rows * c.in);
        depthwise(x, batch, time, c, spread, outTime);
        source = spread;
    }
    float* y = workspace.ensure(out, rows * c.out);
    if (!c.lowered.empty()) {
        c.lowered.run(source, rows, y, inner);
    } else {
        inference::linear(source, rows, c.in, c.pointwise.data(), c.bias.data(), c.out, y);
        if (inner) inference::relu(y, rows * c.out);
    }
    return y;
}

// Squeeze-excitation's gates [batch, channels] of a block's output y [batch, time, channels]: one
// per window and channel, from the window's mean over time. The two small layers take every window
// of the batch in one product: one window at a time read their weights afresh for each.
struct SqueezeExciteScratch {
    std::vector<float> gates, means, squeezed;
};
const float* squeezeExciteGates(const JasperEncoder::SqueezeExcite& s, const float* y, int64_t batch, int64_t time,
                                int64_t channels, SqueezeExciteScratch& scratch) {
    scratch.gates.resize(static_cast<size_t>(batch * channels));
    scratch.means.resize(static_cast<size_t>(batch * channels));
    scratch.squeezed.resize(static_cast<size_t>(batch * s.reduced));
    inference::parallelFor(batch, 1, [&](int64_t first, int64_t last) {
        for (int64_t b = first; b < last; ++b) {
            const float* xb = y + b * time * channels;
            float* mean = scratch.means.data() + b * channels;
            std::fill(mean, mean + channels, 0.0f);
            for (int64_t i = 0; i < time; ++i)
                for (int64_t ch = 0; ch < channels; ++ch) mean[ch] += xb[i * channels + ch];
            for (int64_t ch = 0; ch < channels; ++ch) mean[ch] /= static_cast<float>(time);
        }
    });
    inference::linear(scratch.means.data(), batch, channels, s.fc1.data(), nullptr, s.reduced, scratch.squeezed.data());
    for (float& h : scratch.squeezed) h = std::max(h, 0.0f);
    inference::linear(scratch.squeezed.data(), batch, s.reduced, s.fc2.data(), nullptr, channels, scratch.gates.data());
    for (float& g : scratch.gates) g = sigmoid(g);
    return scratch.gates.data();
}

}  // namespace

const float* JasperEncoder::run(const float* input, int64_t batch, int64_t time, Workspace& workspace) const {
    const float* x = input;  // the block's input
    int held = -1;           // the buffer holding it (none: the caller's input)
    bool residualRowsReady = false;  // workspace.residualRows hold x for this block's residual branch
    SqueezeExciteScratch excite;
    for (size_t b = 0; b < blocks_.size(); ++b) {
        const Block& block = blocks_[b];
        const BufferPlan plan = BufferPlan::forBlock(block, held);
        int64_t frames = time;
        for (const Conv& c : block.repeats) frames = convOutput(frames, c);
        const int64_t channels = block.repeats.back().out;

        const float* residual = nullptr;
        const auto takeResidual = [&] {
            float* r = workspace.ensure(plan.spread, batch * frames * block.residual->out);
            residualBranch(block, x, batch, time, frames, r, residualRowsReady ? &workspace.residualRows : nullptr);
            residual = r;
        };
        if (plan.residualFirst) takeResidual();
        const float* out = x;
        int64_t t = time;
        for (size_t r = 0; r < block.repeats.size(); ++r) {
            // Where this runs as one thread's long piece beside the speech model, its loops wait for
            // no longer than a repeat.
            inference::helpShortRegions();
            const bool inner = r + 1 < block.repeats.size();  // followed by a ReLU
            out = repeat(block.repeats[r], out, batch, t, inner, plan, plan.outputOf(r), workspace);
            t = convOutput(t, block.repeats[r]);
        }
        const int outBuffer = plan.outputOf(block.repeats.size() - 1);
        float* y = workspace.ensure(outBuffer, 0);
        const float* gate = block.se ? squeezeExciteGates(*block.se, y, batch, t, channels, excite) : nullptr;
        if (block.residual && !plan.residualFirst) takeResidual();
        // The block's output in one pass: gated, with the residual branch added (or the larger of
        // the two taken), through the ReLU.
        const bool takeMax = block.residualMax;
        // The next block's residual branch reads this output in low precision: its rows are made
        // here while they are in cache (the same rounding as on their own).
        const Conv* nextResidual =
            b + 1 < blocks_.size() && residualTakesPreparedRows(blocks_[b + 1]) ? &*blocks_[b + 1].residual : nullptr;
        if (nextResidual) nextResidual->lowered.prepare(workspace.residualRows, batch * t);
        inference::parallelFor(batch * t, inference::rowsPerPiece(channels, 65536), [&](int64_t first, int64_t last) {
            Dispatch<blockOutputRows>::run(y, channels, t, gate, residual, takeMax, first, last);
            if (nextResidual)
                nextResidual->lowered.encode(y + first * channels, last - first, workspace.residualRows, first);
        });
        residualRowsReady = nextResidual != nullptr;
        x = y;
        held = outBuffer;
        time = t;
    }
    return x;
}

}  // namespace platform::diarizer
