#include "platform/diarizer/ConvNetworks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/InstructionSets.h"
#include "platform/inference/Kernels.h"
#include "platform/nemo/NemoArchive.h"

namespace platform::diarizer {

using inference::Tensor;
using inference::TorchCheckpoint;
using nemo::NemoConfig;
using nemo::NemoFormatError;

namespace {

struct BatchNorm {
    std::vector<float> scale, shift;  // y = x * scale + shift
};

BatchNorm readBatchNorm(const TorchCheckpoint& ckpt, const std::string& prefix, int64_t channels, float eps) {
    const Tensor w = ckpt.get(prefix + "weight", {channels});
    const Tensor b = ckpt.get(prefix + "bias", {channels});
    const Tensor mean = ckpt.get(prefix + "running_mean", {channels});
    const Tensor var = ckpt.get(prefix + "running_var", {channels});
    BatchNorm bn;
    bn.scale.resize(static_cast<size_t>(channels));
    bn.shift.resize(static_cast<size_t>(channels));
    for (int64_t c = 0; c < channels; ++c) {
        const double s = w[c] / std::sqrt(static_cast<double>(var[c]) + eps);
        bn.scale[static_cast<size_t>(c)] = static_cast<float>(s);
        bn.shift[static_cast<size_t>(c)] = static_cast<float>(b[c] - mean[c] * s);
    }
    return bn;
}

// Folds BatchNorm into the pointwise weights [out, in] and bias [out].
void fold(JasperEncoder::Conv& conv, const BatchNorm& bn) {
    for (int64_t o = 0; o < conv.out; ++o) {
        const float s = bn.scale[static_cast<size_t>(o)];
        for (int64_t i = 0; i < conv.in; ++i) conv.pointwise[static_cast<size_t>(o * conv.in + i)] *= s;
        conv.bias[static_cast<size_t>(o)] = conv.bias[static_cast<size_t>(o)] * s + bn.shift[static_cast<size_t>(o)];
    }
}

std::vector<float> copyOf(const Tensor& t) { return std::vector<float>(t.data(), t.data() + t.size()); }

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
template <typename Width>
[[gnu::always_inline]] inline void depthwiseChannels(const float* x, int64_t time, const JasperEncoder::Conv* c, float* y,
                                                     int64_t yFirstRow, int64_t outTime, int64_t firstRow,
                                                     int64_t endRow, int64_t ch0, Width width) {
    const int64_t channels = c->in;
    for (int64_t row = firstRow; row < endRow; ++row) {
        const int64_t b = row / outTime, t = row % outTime;
        const float* input = x + b * time * channels + ch0;
        float* out = y + (row - yFirstRow) * channels + ch0;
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

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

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

const float* JasperEncoder::run(const float* input, int64_t batch, int64_t time, Workspace& workspace) const {
    const float* x = input;  // the block's input
    int held = -1;           // the buffer holding it (none: the caller's input)
    std::vector<float> gates, means, squeezed;
    for (const Block& block : blocks_) {
        // Three buffers besides the block's input: the depthwise output, and two that the
        // pointwise outputs alternate between. The first block's input is the caller's, so all
        // four are free there.
        int free[4], n = 0;
        for (int i = 0; i < 4; ++i)
            if (i != held) free[n++] = i;
        const int spreadBuffer = free[0];
        // The residual branch of the block's input, into the depthwise buffer.
        const auto residualBranch = [&](int64_t t) -> const float* {
            const Conv& res = *block.residual;
            float* r = workspace.ensure(spreadBuffer, batch * t * res.out);
            if (block.residualStride == 1) {
                if (!res.lowered.empty()) res.lowered.run(x, batch * t, r);
                else inference::linear(x, batch * t, res.in, res.pointwise.data(), res.bias.data(), res.out, r);
            } else {
                // Every stride-th input frame: the block's own stride on its 1x1 branch.
                std::vector<float> picked(static_cast<size_t>(batch * t * res.in));
                for (int64_t bt = 0; bt < batch * t; ++bt)
                    std::copy_n(x + ((bt / t) * time + (bt % t) * block.residualStride) * res.in, res.in,
                                picked.data() + bt * res.in);
                if (!res.lowered.empty()) res.lowered.run(picked.data(), batch * t, r);
                else inference::linear(picked.data(), batch * t, res.in, res.pointwise.data(), res.bias.data(), res.out, r);
            }
            return r;
        };
        // Where no repeat needs the depthwise buffer (their depthwise outputs go straight to
        // low-precision rows), the residual branch is taken first; the input is then not needed after the first
        // repeat, and the repeats alternate between its buffer and one other: a group's activations
        // take three buffers instead of four.
        bool early = block.residual && held >= 0;
        for (const Conv& c : block.repeats) early = early && (c.depthwise.empty() || !c.lowered.empty());
        const float* residual = nullptr;
        if (early) {
            int64_t frames = time;
            for (const Conv& c : block.repeats) frames = convOutput(frames, c);
            residual = residualBranch(frames);
        }
        int outBuffer = -1;
        const float* source = x;
        int64_t t = time;
        for (size_t r = 0; r < block.repeats.size(); ++r) {
            const Conv& c = block.repeats[r];
            const int64_t outTime = convOutput(t, c);
            const bool inner = r + 1 < block.repeats.size();  // followed by a ReLU
            const int other = early ? held : free[2];
            outBuffer = outBuffer == free[1] ? other : free[1];
            if (!c.depthwise.empty() && !c.lowered.empty()) {
                inference::LowPrecisionLinear::Rows& rows = workspace.lowPrecisionRows;
                c.lowered.prepare(rows, batch * outTime);
                depthwiseLowered(source, batch, t, c, rows, outTime);
                float* y = workspace.ensure(outBuffer, batch * outTime * c.out);
                c.lowered.runPrepared(rows, y, inner);
                source = y;
                t = outTime;
                continue;
            }
            if (!c.depthwise.empty()) {
                float* spread = workspace.ensure(spreadBuffer, batch * outTime * c.in);
                depthwise(source, batch, t, c, spread, outTime);
                source = spread;
            }
            float* y = workspace.ensure(outBuffer, batch * outTime * c.out);
            if (!c.lowered.empty()) {
                c.lowered.run(source, batch * outTime, y, inner);
            } else {
                inference::linear(source, batch * outTime, c.in, c.pointwise.data(), c.bias.data(), c.out, y);
                if (inner) inference::relu(y, batch * outTime * c.out);
            }
            source = y;
            t = outTime;
        }
        float* y = workspace.ensure(outBuffer, 0);
        const int64_t channels = block.repeats.back().out;
        if (block.se) {
            // One gate per window and channel, from the window's mean over time. The two small
            // layers take every window of the batch in one product: one window at a time read
            // their weights afresh for each.
            const SqueezeExcite& s = *block.se;
            gates.resize(static_cast<size_t>(batch * channels));
            means.resize(static_cast<size_t>(batch * channels));
            squeezed.resize(static_cast<size_t>(batch * s.reduced));
            inference::parallelFor(batch, 1, [&](int64_t first, int64_t last) {
                for (int64_t b = first; b < last; ++b) {
                    const float* xb = y + b * t * channels;
                    float* mean = means.data() + b * channels;
                    std::fill(mean, mean + channels, 0.0f);
                    for (int64_t i = 0; i < t; ++i)
                        for (int64_t ch = 0; ch < channels; ++ch) mean[ch] += xb[i * channels + ch];
                    for (int64_t ch = 0; ch < channels; ++ch) mean[ch] /= static_cast<float>(t);
                }
            });
            inference::linear(means.data(), batch, channels, s.fc1.data(), nullptr, s.reduced, squeezed.data());
            for (float& h : squeezed) h = std::max(h, 0.0f);
            inference::linear(squeezed.data(), batch, s.reduced, s.fc2.data(), nullptr, channels, gates.data());
            for (float& g : gates) g = sigmoid(g);
        }
        if (block.residual && !early) residual = residualBranch(t);
        // The block's output in one pass: gated, with the residual branch added (or the larger of
        // the two taken), through the ReLU.
        const float* gate = block.se ? gates.data() : nullptr;
        const bool takeMax = block.residualMax;
        const int64_t rows = batch * t;
        inference::parallelFor(rows, inference::rowsPerPiece(channels, 65536), [&](int64_t first, int64_t last) {
            Dispatch<blockOutputRows>::run(y, channels, t, gate, residual, takeMax, first, last);
        });
        x = y;
        held = outBuffer;
        time = t;
    }
    return x;
}

namespace {

struct LoadedArchive {
    NemoConfig config;
    TorchCheckpoint checkpoint;
    nemo::MelFrontEnd mel;
};

LoadedArchive openArchive(const std::filesystem::path& file) {
    const nemo::NemoArchive archive = nemo::NemoArchive::open(file);
    NemoConfig config = NemoConfig::parse(archive.configText());
    TorchCheckpoint checkpoint = archive.checkpoint();
    const nemo::MelSettings settings = nemo::MelSettings::fromConfig(config);
    nemo::MelFrontEnd mel = nemo::MelFrontEnd::fromCheckpoint(settings, checkpoint);
    return {std::move(config), std::move(checkpoint), std::move(mel)};
}

// [bins, frames] to [frames, bins].
// [bins, frames] features as [frames, bins], into `out`.
void timeMajorInto(const Tensor& mel, float* out) {
    const int64_t bins = mel.dim(0), frames = mel.dim(1);
    for (int64_t b = 0; b < bins; ++b)
        for (int64_t f = 0; f < frames; ++f) out[f * bins + b] = mel[b * frames + f];
}

std::vector<float> timeMajor(const Tensor& mel) {
    std::vector<float> out(static_cast<size_t>(mel.dim(0) * mel.dim(1)));
    timeMajorInto(mel, out.data());
    return out;
}

}  // namespace

std::shared_ptr<const FrameVadNetwork> FrameVadNetwork::loadArchive(const std::filesystem::path& file) {
    LoadedArchive a = openArchive(file);
    JasperEncoder encoder = JasperEncoder::load(a.config, a.checkpoint);
    if (encoder.inputChannels() != a.mel.settings().melBins)
        throw NemoFormatError("model_config.yaml: encoder.feat_in differs from the mel bins");
    std::shared_ptr<FrameVadNetwork> net(new FrameVadNetwork(std::move(a.mel), std::move(encoder)));
    const int64_t layers = a.config.integer("decoder.num_layers", 2);
    const int64_t classes = a.config.integer("decoder.num_classes", 2);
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
        const int64_t out = l + 1 == layers ? classes : in;
        const std::string p = "decoder.layer" + std::to_string(2 * l) + ".";
        net->weights_.push_back(a.checkpoint.get(p + "weight", {out, in}));
        net->biases_.push_back(a.checkpoint.get(p + "bias", {out}));
    }
    return net;
}

double FrameVadNetwork::frameSeconds() const {
    return static_cast<double>(mel_.settings().hopLength * encoder_.totalStride()) / mel_.settings().sampleRate;
}

std::vector<float> FrameVadNetwork::encode(const Tensor& features, int64_t& frames) const {
    const std::vector<float> x = timeMajor(features);
    std::vector<float> out;
    encoder_.forward(x.data(), 1, features.dim(1), out);
    frames = encoder_.outputFrames(features.dim(1));
    return out;
}

void FrameVadNetwork::activate(std::vector<float>& values) const {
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
    const int64_t margin = (half + 1 + hop - 1) / hop;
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
    std::vector<double> mean, deviation;
};

FeatureStatistics featureStatistics(const nemo::MelFrontEnd& front, inference::AudioSamples samples, int64_t frames,
                                    int64_t chunk) {
    const int64_t bins = front.settings().melBins;
    std::vector<double> mean(static_cast<size_t>(bins), 0.0), squares(static_cast<size_t>(bins), 0.0);
    int64_t seen = 0;
    for (int64_t a = 0; a < frames; a += chunk) {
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
        const int64_t offset = from / stride;
        for (int64_t f = a; f < b; ++f) probabilities.push_back(p[static_cast<size_t>(f - offset)]);
    }
    return probabilities;
}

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

// What embed needs besides its result, kept from one call to the next.
struct SpeakerEmbeddingNetwork::Scratch {
    JasperEncoder::Workspace activations;
    std::vector<float> input, hidden, pooled, layerA, layerB;
    std::vector<std::vector<float>> perThread;  // the pooling's, by compute thread
};

SpeakerEmbeddingNetwork::SpeakerEmbeddingNetwork(nemo::MelFrontEnd mel, JasperEncoder encoder)
    : mel_(std::move(mel)), encoder_(std::move(encoder)) {}

SpeakerEmbeddingNetwork::~SpeakerEmbeddingNetwork() = default;

std::unique_ptr<SpeakerEmbeddingNetwork::Scratch> SpeakerEmbeddingNetwork::takeScratch() const {
    {
        const std::lock_guard<std::mutex> lock(scratchMutex_);
        if (spare_) return std::move(spare_);
    }
    return std::make_unique<Scratch>();  // the first call, or another is running
}

void SpeakerEmbeddingNetwork::releaseScratch() const {
    std::unique_ptr<Scratch> old;
    const std::lock_guard<std::mutex> lock(scratchMutex_);
    old = std::move(spare_);
}

std::vector<float> SpeakerEmbeddingNetwork::embed(const std::vector<inference::AudioSamples>& windows) const {
    const auto batch = static_cast<int64_t>(windows.size());
    if (batch == 0) return {};
    const int64_t bins = mel_.settings().melBins;
    std::vector<Tensor> features(static_cast<size_t>(batch));
    inference::parallelFor(batch, 1, [&](int64_t first, int64_t last) {
        for (int64_t w = first; w < last; ++w) features[static_cast<size_t>(w)] = mel_.features(windows[static_cast<size_t>(w)]);
    });
    const int64_t inFrames = features.front().dim(1);
    for (const Tensor& f : features)
        if (f.dim(1) != inFrames) throw std::invalid_argument("windows of one batch must have the same length");
    if (inFrames <= 0) throw std::invalid_argument("a window is too short for one feature frame");
    const int64_t T = encoder_.outputFrames(inFrames);
    const int64_t E = embeddingSize_;

    // The windows go through the network in groups of about kGroupRows frames, and the buffers are
    // reused from group to group. The 8-bit products of a group must be large: with groups of 1,024
    // frames the threads spent so much of each product waiting for one another that the diarizer
    // took a fifth longer (and the whole transcription with it). The activations of a group are
    // what the embedder adds to the process's peak beside the speech model's, about 20 KB per frame
    // at the real sizes.
    constexpr int64_t kGroupRows = 4096;
    const int64_t groups = (batch * inFrames + kGroupRows - 1) / kGroupRows;
    const int64_t perGroup = (batch + groups - 1) / groups;
    std::unique_ptr<Scratch> scratch = takeScratch();
    std::vector<float>& input = scratch->input;
    input.resize(static_cast<size_t>(perGroup * inFrames * bins));
    std::vector<float> embeddings(static_cast<size_t>(batch * E));
    for (int64_t first = 0; first < batch; first += perGroup) {
        const int64_t count = std::min(perGroup, batch - first);
        inference::parallelFor(count, 1, [&](int64_t a, int64_t b) {
            for (int64_t w = a; w < b; ++w)
                timeMajorInto(features[static_cast<size_t>(first + w)], input.data() + w * inFrames * bins);
        });
        const float* encoded = encoder_.run(input.data(), count, inFrames, scratch->activations);
        pool(encoded, count, T, *scratch);
        const float* x = scratch->pooled.data();
        for (size_t l = 0; l < embeddingLayers_.size(); ++l) {
            const EmbeddingLayer& layer = embeddingLayers_[l];
            float* y = l + 1 == embeddingLayers_.size() ? embeddings.data() + first * E : nullptr;
            if (!y) {
                std::vector<float>& next = l % 2 == 0 ? scratch->layerA : scratch->layerB;
                next.resize(static_cast<size_t>(count * layer.out));
                y = next.data();
            }
            inference::linear(x, count, layer.in, layer.weight.data(), layer.bias.data(), layer.out, y);
            x = y;
        }
    }
    const std::lock_guard<std::mutex> lock(scratchMutex_);
    spare_ = std::move(scratch);
    return embeddings;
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
    inference::parallelFor(windows, 1, [&](int64_t first, int64_t last) {
        std::vector<float>& mine = scratch.perThread[static_cast<size_t>(inference::computeThreadIndex())];
        mine.resize(static_cast<size_t>(2 * block * T + 2 * C + A));
        float* xt = mine.data();
        float* scores = xt + block * T;
        float* stats = scores + block * T;
        float* constant = stats + 2 * C;
        for (int64_t w = first; w < last; ++w) {
            const float* x = encoded + w * T * C;
            // Channels [c0, c0 + n) of the window into xt [n, T], transposed in tiles of 16 frames so
            // that the reads stay in a few cache lines.
            const auto transpose = [&](int64_t c0, int64_t n) {
                for (int64_t t0 = 0; t0 < T; t0 += 16) {
                    const int64_t t1 = std::min(T, t0 + 16);
                    for (int64_t c = 0; c < n; ++c)
                        for (int64_t t = t0; t < t1; ++t) xt[c * T + t] = x[t * C + c0 + c];
                }
            };
            for (int64_t c0 = 0; c0 < C; c0 += block) {
                const int64_t n = std::min(block, C - c0);
                transpose(c0, n);
                Dispatch<channelStatistics>::run(static_cast<const float*>(xt), n, T, stats + c0, stats + C + c0);
            }
            inference::linear(stats, 1, 2 * C, tdnnStats_.data(), tdnnBias_.data(), A, constant);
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
                transpose(c0, n);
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
