#include "platform/parakeet/ParakeetNetwork.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/Kernels.h"
#include "platform/parakeet/ParakeetRecognizer.h"

namespace platform::parakeet {

namespace inf = platform::inference;

namespace {

// The subsampling's pointwise convolutions mix the channels of at most this many columns at a time
// (the layout sizes their block from it).
constexpr int64_t kPointwiseColumns = 4096;

struct Loader {
    const WeightLookup& w;

    Tensor get(const std::string& name, std::vector<int64_t> shape) const { return w.get(name, shape); }
    Linear linear(const std::string& name, int64_t out, int64_t in, bool bias, std::vector<int64_t> shape = {}) const {
        Linear l;
        if (shape.empty()) shape = {out, in};
        std::optional<inference::QuantisedMatrix> quantised;
        if (w.quantised) quantised = w.quantised(name + ".weight", shape);
        if (quantised) l.quantised = std::move(*quantised);
        else l.weight = get(name + ".weight", shape);
        if (bias) l.bias = get(name + ".bias", {out});
        return l;
    }
    Norm norm(const std::string& name, int64_t d) const { return {get(name + ".weight", {d}), get(name + ".bias", {d})}; }
};

void ensure(Tensor& t, std::vector<int64_t> shape) {
    if (t.shape() != shape) t = Tensor(std::move(shape));
}

// Grows a scratch tensor to at least `count` floats (its shape is only a size).
void ensureSize(Tensor& t, int64_t count) {
    if (t.size() >= count) return;
    t = Tensor();  // the old memory goes before the new is taken
    t = Tensor({count});
}

// y (+)= alpha * (x W^T + bias); a layer in 8 bits quantises x into `quantised` on the way.
void apply(const Linear& l, const float* x, int64_t rows, float* y, bool accumulate = false,
           inf::QuantisedRows* quantised = nullptr, float alpha = 1.0f) {
    if (!l.quantised.empty()) {
        if (!quantised) {
            inf::quantisedLinear(x, rows, l.quantised, l.biasData(), y, alpha, accumulate);
            return;
        }
        inf::quantiseRows(x, rows, l.quantised.inputs(), l.quantised.inputs(), *quantised);
        inf::quantisedProduct(*quantised, l.quantised, l.biasData(), y, alpha, accumulate);
        return;
    }
    if (alpha != 1.0f) throw std::logic_error("a scaled float32 linear layer");
    inf::linear(x, rows, l.weight.dim(1), l.weight.data(), l.biasData(), l.weight.dim(0), y, accumulate);
}

size_t tensorBytes(const Tensor& t) { return sizeof(float) * static_cast<size_t>(t.size()); }

void layerNorm(const Norm& n, const float* x, float* y, int64_t rows, int64_t d) {
    inf::layerNorm(x, y, rows, d, n.gamma.data(), n.beta.data());
}

// The layer norm of x into h before `next`: a layer in 8 bits also gets h's rows quantised into
// `quantised` in the same loop, for applyNormalised.
void normaliseInto(const Norm& n, const Linear& next, const float* x, float* h, int64_t rows, int64_t d,
                   inf::QuantisedRows& quantised) {
    if (next.quantised.empty()) layerNorm(n, x, h, rows, d);
    else inf::layerNormQuantised(x, h, rows, d, n.gamma.data(), n.beta.data(), quantised);
}

// y = x W^T + bias for the rows x that normaliseInto made for this layer.
void applyNormalised(const Linear& l, const float* x, int64_t rows, float* y, const inf::QuantisedRows& quantised) {
    if (l.quantised.empty()) apply(l, x, rows, y);
    else inf::quantisedProduct(quantised, l.quantised, l.biasData(), y);
}

// y += alpha * (swish(x) W^T + bias), x [rows, columns] swished in place on the way: a layer in 8
// bits gets x's rows quantised into `quantised` in the swish's loop.
void addSwished(const Linear& l, float* x, int64_t rows, int64_t columns, float* y, float alpha,
                inf::QuantisedRows& quantised) {
    if (!l.quantised.empty()) {
        inf::swishQuantised(x, rows, columns, quantised);
        inf::quantisedProduct(quantised, l.quantised, l.biasData(), y, alpha, true);
        return;
    }
    inf::swish(x, rows * columns);
    if (alpha == 1.0f) {
        apply(l, x, rows, y, true);
        return;
    }
    const int64_t out = l.outputs();
    inf::gemm(false, true, rows, out, columns, alpha, x, columns, l.weight.data(), columns, 1.0f, y, out);
    if (l.bias.empty()) return;
    const float* bias = l.bias.data();
    inf::parallelFor(rows, inf::rowsPerPiece(out, 65536), [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r)
            for (int64_t i = 0; i < out; ++i) y[r * out + i] += alpha * bias[i];
    });
}

// The weights of conformer layer i.
ConformerLayerWeights loadLayer(const Loader& w, const ParakeetConfig& c, int64_t i) {
    const int64_t d = c.dModel, ff = d * c.ffExpansion, headDim = d / c.heads;
    const bool b = c.useBias;
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    ConformerLayerWeights l;
    l.normFF1 = w.norm(p + "norm_feed_forward1", d);
    l.ff1a = w.linear(p + "feed_forward1.linear1", ff, d, b);
    l.ff1b = w.linear(p + "feed_forward1.linear2", d, ff, b);
    l.normAtt = w.norm(p + "norm_self_att", d);
    l.q = w.linear(p + "self_attn.linear_q", d, d, b);
    l.k = w.linear(p + "self_attn.linear_k", d, d, b);
    l.v = w.linear(p + "self_attn.linear_v", d, d, b);
    l.out = w.linear(p + "self_attn.linear_out", d, d, b);
    l.pos = w.linear(p + "self_attn.linear_pos", d, d, false);
    l.posBiasU = w.get(p + "self_attn.pos_bias_u", {c.heads, headDim});
    l.posBiasV = w.get(p + "self_attn.pos_bias_v", {c.heads, headDim});
    l.normConv = w.norm(p + "norm_conv", d);
    l.pointwise1 = w.linear(p + "conv.pointwise_conv1", 2 * d, d, b, {2 * d, d, 1});
    l.pointwise2 = w.linear(p + "conv.pointwise_conv2", d, d, b, {d, d, 1});
    // The batch norm (inference statistics) is folded into the depthwise convolution.
    const int64_t K = c.convKernel;
    Tensor dw = w.get(p + "conv.depthwise_conv.weight", {d, 1, K});
    Tensor dwb = b ? w.get(p + "conv.depthwise_conv.bias", {d}) : Tensor();
    Tensor gamma = w.get(p + "conv.batch_norm.weight", {d}), beta = w.get(p + "conv.batch_norm.bias", {d});
    Tensor mean = w.get(p + "conv.batch_norm.running_mean", {d}), var = w.get(p + "conv.batch_norm.running_var", {d});
    l.depthwise = Tensor({d, K});
    l.depthwiseBias = Tensor({d});
    for (int64_t ch = 0; ch < d; ++ch) {
        const double scale = gamma[ch] / std::sqrt(static_cast<double>(var[ch]) + 1e-5);
        for (int64_t j = 0; j < K; ++j) l.depthwise[ch * K + j] = static_cast<float>(dw[ch * K + j] * scale);
        const double bias0 = dwb.empty() ? 0.0 : dwb[ch];
        l.depthwiseBias[ch] = static_cast<float>((bias0 - mean[ch]) * scale + beta[ch]);
    }
    l.normFF2 = w.norm(p + "norm_feed_forward2", d);
    l.ff2a = w.linear(p + "feed_forward2.linear1", ff, d, b);
    l.ff2b = w.linear(p + "feed_forward2.linear2", d, ff, b);
    l.normOut = w.norm(p + "norm_out", d);
    return l;
}

}  // namespace

size_t Linear::weightBytes() const {
    return (quantised.empty() ? tensorBytes(weight) : quantised.bytes()) + tensorBytes(bias);
}

ParakeetEncoder::ParakeetEncoder(const ParakeetConfig& c, const WeightLookup& weights) : config_(c) {
    Loader w{weights};
    const int64_t C = c.subsamplingChannels, d = c.dModel;
    conv0 = w.get("encoder.pre_encode.conv.0.weight", {C, 1, 3, 3});
    conv0Bias = w.get("encoder.pre_encode.conv.0.bias", {C});
    for (int s = 1; s < c.subsamplingStages(); ++s) {
        const std::string dw = "encoder.pre_encode.conv." + std::to_string(3 * s - 1);
        const std::string pw = "encoder.pre_encode.conv." + std::to_string(3 * s);
        depthwise2d.push_back(w.get(dw + ".weight", {C, 1, 3, 3}));
        depthwise2dBias.push_back(w.get(dw + ".bias", {C}));
        pointwise2d.push_back(w.get(pw + ".weight", {C, C, 1, 1}));
        pointwise2dBias.push_back(w.get(pw + ".bias", {C}));
    }
    preOut = w.linear("encoder.pre_encode.out", d, C * c.subsampledFeatures(), true);
    // The layers are read and packed side by side: one after the other, a model's load left all
    // cores but one idle for seconds before the first audio could run.
    layers_.resize(static_cast<size_t>(c.layers));
    inf::parallelFor(c.layers, 1, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) layers_[static_cast<size_t>(i)] = loadLayer(w, c, i);
    });
}

ParakeetEncoder::SubsamplingLayout ParakeetEncoder::subsamplingLayout(int frames) const {
    const ParakeetConfig& c = config_;
    const int64_t C = c.subsamplingChannels, M = c.melBins;
    auto half = [](int64_t n) { return (n - 1) / 2 + 1; };
    const int64_t h1 = half(frames), w1 = half(M), h2 = half(h1), w2 = half(w1);
    int64_t h = depthwise2d.empty() ? h1 : h2, w = depthwise2d.empty() ? w1 : w2;
    int64_t columns = 1;  // the pointwise convolutions' block of columns
    for (size_t s = 0; s < depthwise2d.size(); ++s) {
        if (s > 0) {
            h = half(h);
            w = half(w);
        }
        columns = std::max(columns, std::min<int64_t>(h * w, kPointwiseColumns));
    }
    SubsamplingLayout l;
    // The transposed input, later the flattened output planes.
    const int64_t flat = std::max<int64_t>(static_cast<int64_t>(frames) * M, h * C * w);
    const int64_t planes = depthwise2d.empty() ? 0 : C * h2 * w2;
    const int64_t otherPlanes = depthwise2d.empty()
                                    ? C * h1 * w1
                                    : std::max<int64_t>(inf::computeThreads() * h1 * w1, C * half(h2) * half(w2));
    l.flat = 0;
    l.planes = l.flat + flat;
    l.otherPlanes = l.planes + planes;
    l.columnBlock = l.otherPlanes + otherPlanes;
    l.total = l.columnBlock + C * columns;
    return l;
}

void ParakeetEncoder::subsample(const float* mel, int frames, float* out, EncoderWorkspace& work) const {
    const ParakeetConfig& c = config_;
    const int64_t C = c.subsamplingChannels, M = c.melBins;
    int64_t h = frames, w = M;
    auto half = [](int64_t n) { return (n - 1) / 2 + 1; };
    // The planes after the second stride-2 stage, and per thread one plane after the first: the
    // first convolution, its ReLU and the first depthwise convolution run channel by channel, so
    // that the first stage's output (C planes, a quarter of the input's size each: ~100 MB for a
    // 30-s window at 256 channels) is never held whole. The pointwise convolutions work in place, a
    // block of columns at a time, so the next stage's planes need only a quarter of that. All of
    // it lies in the layers' memory, which the layers only use after every window is subsampled.
    const int64_t h1 = half(h), w1 = half(w), h2 = half(h1), w2 = half(w1);
    const SubsamplingLayout layout = subsamplingLayout(frames);
    float* region = work.layers.data();
    float* input = region + layout.flat;
    float* bigPlanes = region + layout.planes;
    float* otherPlanes = region + layout.otherPlanes;
    float* block = region + layout.columnBlock;
    // The convolutions run over (time, mel bin) planes.
    for (int64_t t = 0; t < h; ++t)
        for (int64_t m = 0; m < M; ++m) input[t * M + m] = mel[m * frames + t];
    float* current = nullptr;
    if (depthwise2d.empty()) {
        current = otherPlanes;
        inf::conv2d3x3Stride2(input, h, w, conv0.data(), conv0Bias.data(), C, current);
        h = h1;
        w = w1;
        inf::relu(current, C * h * w);
    } else {
        float* planes = bigPlanes;
        float* perThread = otherPlanes;
        inf::parallelFor(C, 1, [&](int64_t first, int64_t last) {
            float* plane = perThread + inf::computeThreadIndex() * h1 * w1;
            for (int64_t ch = first; ch < last; ++ch) {
                inf::conv2d3x3Stride2(input, h, w, conv0.data() + ch * 9, conv0Bias.data() + ch, 1, plane);
                inf::relu(plane, h1 * w1);
                inf::depthwiseConv2d3x3Stride2(plane, 1, h1, w1, depthwise2d[0].data() + ch * 9,
                                               depthwise2dBias[0].data() + ch, planes + ch * h2 * w2);
            }
        });
        current = planes;
        h = h2;
        w = w2;
    }
    for (size_t s = 0; s < depthwise2d.size(); ++s) {
        if (s > 0) {
            float* next = current == bigPlanes ? otherPlanes : bigPlanes;
            inf::depthwiseConv2d3x3Stride2(current, C, h, w, depthwise2d[s].data(), depthwise2dBias[s].data(), next);
            current = next;
            h = half(h);
            w = half(w);
        }
        const int64_t plane = h * w;
        // The channel mix of a block of columns goes to `block`, then back in place with the bias and
        // ReLU: every column's output depends on that column's inputs alone.
        const int64_t columns = std::min<int64_t>(plane, kPointwiseColumns);
        const float* bias = pointwise2dBias[s].data();
        for (int64_t j0 = 0; j0 < plane; j0 += columns) {
            const int64_t n = std::min(columns, plane - j0);
            inf::gemm(false, false, C, n, C, 1.0f, pointwise2d[s].data(), C, current + j0, plane, 0.0f, block, n);
            inf::parallelFor(C, inf::rowsPerPiece(n, 65536), [&](int64_t first, int64_t last) {
                for (int64_t ch = first; ch < last; ++ch) {
                    float* row = current + ch * plane + j0;
                    const float* from = block + ch * n;
                    for (int64_t i = 0; i < n; ++i) row[i] = std::max(from[i] + bias[ch], 0.0f);
                }
            });
        }
    }
    // [C, T', F'] -> [T', C * F'], then the linear to the model width.
    float* flat = input;
    for (int64_t t = 0; t < h; ++t)
        for (int64_t ch = 0; ch < C; ++ch)
            std::memcpy(flat + (t * C + ch) * w, current + (ch * h + t) * w, sizeof(float) * w);
    apply(preOut, flat, h, out, false, &work.quantised);
}

bool ParakeetEncoder::quantised() const { return !preOut.quantised.empty(); }

size_t ParakeetEncoder::weightBytes() const {
    size_t bytes = tensorBytes(conv0) + tensorBytes(conv0Bias) + preOut.weightBytes();
    for (const auto* list : {&depthwise2d, &depthwise2dBias, &pointwise2d, &pointwise2dBias})
        for (const Tensor& t : *list) bytes += tensorBytes(t);
    for (const ConformerLayerWeights& l : layers_) {
        for (const Norm* n : {&l.normFF1, &l.normAtt, &l.normConv, &l.normFF2, &l.normOut})
            bytes += tensorBytes(n->gamma) + tensorBytes(n->beta);
        for (const Linear* lin : {&l.ff1a, &l.ff1b, &l.ff2a, &l.ff2b, &l.q, &l.k, &l.v, &l.out, &l.pos, &l.pointwise1,
                                  &l.pointwise2})
            bytes += lin->weightBytes();
        for (const Tensor* t : {&l.posBiasU, &l.posBiasV, &l.depthwise, &l.depthwiseBias}) bytes += tensorBytes(*t);
    }
    return bytes;
}

namespace {

// The feed-forward's hidden rows, ff wide, take the most memory of any layer: they are made in
// equal blocks of at most this many rows (every row's output depends on that row alone).
constexpr int64_t kFeedForwardRows = 1024;

int64_t feedForwardBlockRows(int64_t rows) {
    const int64_t blocks = (rows + kFeedForwardRows - 1) / kFeedForwardRows;
    return std::max<int64_t>(1, (rows + blocks - 1) / std::max<int64_t>(blocks, 1));
}

}  // namespace

void ParakeetEncoder::feedForward(const Norm& norm, const Linear& a, const Linear& b, int64_t rows, float* x, float* h,
                                  float* big, EncoderWorkspace& work) const {
    const int64_t d = config_.dModel, ff = a.outputs();
    const int64_t blockRows = feedForwardBlockRows(rows);
    for (int64_t r0 = 0; r0 < rows; r0 += blockRows) {
        const int64_t n = std::min(blockRows, rows - r0);
        float* y = x + r0 * d;
        normaliseInto(norm, a, y, h + r0 * d, n, d, work.quantised);
        applyNormalised(a, h + r0 * d, n, big, work.quantised);
        addSwished(b, big, n, ff, y, 0.5f, work.quantised);  // x += 0.5 * (swish(big) W^T + bias)
    }
}

void ParakeetEncoder::encode(const std::vector<const float*>& mels, const std::vector<int>& frames,
                             std::vector<Tensor>& out, EncoderWorkspace& work) const {
    const int64_t d = config_.dModel;
    const std::vector<int64_t> offset = encodeInPlace(mels, frames, work);
    out.resize(mels.size());
    for (size_t i = 0; i < mels.size(); ++i) {
        const int64_t T = offset[i + 1] - offset[i];
        out[i] = Tensor({T, d});
        if (T > 0) std::memcpy(out[i].data(), work.x.data() + offset[i] * d, sizeof(float) * static_cast<size_t>(T * d));
    }
}

std::vector<int64_t> ParakeetEncoder::encodeInPlace(const std::vector<const float*>& mels, const std::vector<int>& frames,
                                                    EncoderWorkspace& work) const {
    const ParakeetConfig& c = config_;
    const int64_t d = c.dModel, heads = c.heads, headDim = d / heads;
    const size_t n = mels.size();
    std::vector<int64_t> offset(n + 1, 0);
    for (size_t i = 0; i < n; ++i) offset[i + 1] = offset[i] + c.encoderFrames(frames[i]);
    const int64_t N = offset[n];
    if (N == 0) return offset;
    int64_t lmax = 0;
    for (size_t i = 0; i < n; ++i) lmax = std::max(lmax, offset[i + 1] - offset[i]);
    ensure(work.x, {N, d});
    // h, q, k, v, then the wide buffer: q + u, the first pointwise convolution's output (2 d wide)
    // and the feed-forward's hidden rows, a block of rows at a time. The windows' subsampling
    // planes come first in the same memory: sized once for both.
    const int64_t ff = d * c.ffExpansion;
    int64_t layerFloats = 4 * N * d + std::max(2 * N * d, feedForwardBlockRows(N) * ff);
    for (size_t i = 0; i < n; ++i) layerFloats = std::max(layerFloats, subsamplingLayout(frames[i]).total);
    ensureSize(work.layers, layerFloats);
    float* x = work.x.data();
    for (size_t i = 0; i < n; ++i) {
        if (offset[i + 1] > offset[i]) subsample(mels[i], frames[i], x + offset[i] * d, work);
    }
    float* h = work.layers.data();
    float* q = h + N * d;
    float* k = q + N * d;
    float* v = k + N * d;
    float* big = v + N * d;
    if (c.xscaling) {
        const float s = std::sqrt(static_cast<float>(d));
        for (int64_t i = 0; i < N * d; ++i) x[i] *= s;
    }
    // Sinusoids of the relative positions lmax-1 ... -(lmax-1); a block of length T uses the middle
    // 2T-1 rows. They depend on the shape alone, so a workspace keeps them from call to call.
    const int64_t P = 2 * lmax - 1;
    ensure(work.projectedPositions, {P, d});
    if (work.positions.shape() != std::vector<int64_t>{P, d}) {
        work.positions = Tensor({P, d});
        for (int64_t r = 0; r < P; ++r) {
            const double pos = static_cast<double>(lmax - 1 - r);
            for (int64_t i = 0; i < d / 2; ++i) {
                const double freq = std::exp(-std::log(10000.0) * (2.0 * i) / static_cast<double>(d));
                work.positions[r * d + 2 * i] = static_cast<float>(std::sin(pos * freq));
                work.positions[r * d + 2 * i + 1] = static_cast<float>(std::cos(pos * freq));
            }
        }
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    for (const ConformerLayerWeights& l : layers_) {
        feedForward(l.normFF1, l.ff1a, l.ff1b, N, x, h, big, work);

        if (!l.q.quantised.empty() && !l.k.quantised.empty() && !l.v.quantised.empty()) {
            // The three projections read the same rows: quantised once.
            inf::layerNormQuantised(x, h, N, d, l.normAtt.gamma.data(), l.normAtt.beta.data(), work.quantised);
            inf::quantisedProduct(work.quantised, l.q.quantised, l.q.biasData(), q);
            inf::quantisedProduct(work.quantised, l.k.quantised, l.k.biasData(), k);
            inf::quantisedProduct(work.quantised, l.v.quantised, l.v.biasData(), v);
        } else {
            layerNorm(l.normAtt, x, h, N, d);
            apply(l.q, h, N, q);
            apply(l.k, h, N, k);
            apply(l.v, h, N, v);
        }
        apply(l.pos, work.positions.data(), P, work.projectedPositions.data(), false, &work.quantised);
        {
            // q + u into `big` (free until the convolution module), and q + v in q's place (q itself
            // is not needed again).
            float* qu = big;
            float* qv = q;
            const float* u = l.posBiasU.data();
            const float* bv = l.posBiasV.data();
            inf::parallelFor(N, inf::rowsPerPiece(d, 65536), [&](int64_t first, int64_t last) {
                for (int64_t r = first; r < last; ++r) {
                    for (int64_t i = 0; i < d; ++i) {
                        qu[r * d + i] = q[r * d + i] + u[i];
                        qv[r * d + i] = q[r * d + i] + bv[i];
                    }
                }
            });
        }
        for (size_t i = 0; i < n; ++i) {
            const int64_t T = offset[i + 1] - offset[i];
            if (T == 0) continue;
            inf::RelativeAttentionArgs a;
            a.qu = big + offset[i] * d;
            a.qv = q + offset[i] * d;
            a.k = k + offset[i] * d;
            a.v = v + offset[i] * d;
            a.p = work.projectedPositions.data() + (lmax - T) * d;
            // Into h, whose normalised rows the projections have read.
            a.out = h + offset[i] * d;
            a.ld = d;
            a.length = T;
            a.heads = static_cast<int>(heads);
            a.headDim = static_cast<int>(headDim);
            a.scale = scale;
            inf::relativePositionAttention(a, work.scratch);
        }
        apply(l.out, h, N, x, true, &work.quantised);

        // The gated half of the first pointwise convolution goes where q was.
        normaliseInto(l.normConv, l.pointwise1, x, h, N, d, work.quantised);
        applyNormalised(l.pointwise1, h, N, big, work.quantised);
        float* gated = q;
        inf::glu(big, N, d, gated);
        for (size_t i = 0; i < n; ++i) {
            const int64_t T = offset[i + 1] - offset[i];
            inf::depthwiseConv1d(gated + offset[i] * d, T, d, l.depthwise.data(), config_.convKernel,
                                 l.depthwiseBias.data(), h + offset[i] * d);
        }
        addSwished(l.pointwise2, h, N, d, x, 1.0f, work.quantised);

        feedForward(l.normFF2, l.ff2a, l.ff2b, N, x, h, big, work);

        layerNorm(l.normOut, x, x, N, d);
    }
    return offset;
}

ParakeetDecoder::ParakeetDecoder(const ParakeetConfig& c, const WeightLookup& weights) : config_(c) {
    Loader w{weights};
    const int64_t H = c.predHidden, J = c.jointHidden;
    embedding = w.get("decoder.prediction.embed.weight", {c.vocabSize + 1, H});
    for (int l = 0; l < c.predLayers; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm.";
        const std::string n = "_l" + std::to_string(l);
        wIH.push_back(w.get(p + "weight_ih" + n, {4 * H, H}));
        wHH.push_back(w.get(p + "weight_hh" + n, {4 * H, H}));
        Tensor bi = w.get(p + "bias_ih" + n, {4 * H}), bh = w.get(p + "bias_hh" + n, {4 * H});
        Tensor sum({4 * H});
        for (int64_t i = 0; i < 4 * H; ++i) sum[i] = bi[i] + bh[i];
        bias.push_back(std::move(sum));
    }
    jointPred = w.linear("joint.pred", J, H, true);
    jointEnc = w.linear("joint.enc", J, c.dModel, true);
    // With dropout in the joint network its output linear is the third module, otherwise the second.
    const std::string out = weights.contains("joint.joint_net.2.weight") ? "joint.joint_net.2" : "joint.joint_net.1";
    jointOut = w.linear(out, c.jointOutputs(), J, true);
}

size_t ParakeetDecoder::weightBytes() const {
    size_t bytes = tensorBytes(embedding) + jointPred.weightBytes() + jointEnc.weightBytes() + jointOut.weightBytes();
    for (const auto* list : {&wIH, &wHH, &bias})
        for (const Tensor& t : *list) bytes += tensorBytes(t);
    return bytes;
}

void ParakeetDecoder::predict(int token, TdtState& s) const {
    const int64_t H = config_.predHidden;
    std::vector<float> x(static_cast<size_t>(H), 0.0f), gates(static_cast<size_t>(4 * H));
    if (token >= 0) std::memcpy(x.data(), embedding.data() + static_cast<int64_t>(token) * H, sizeof(float) * H);
    for (int l = 0; l < config_.predLayers; ++l) {
        float* h = s.h.data() + l * H;
        float* cell = s.c.data() + l * H;
        inf::linear(x.data(), 1, H, wIH[l].data(), bias[l].data(), 4 * H, gates.data());
        inf::linear(h, 1, H, wHH[l].data(), nullptr, 4 * H, gates.data(), true);
        inf::lstmCell(gates.data(), h, cell, H);
        std::memcpy(x.data(), h, sizeof(float) * H);
    }
    apply(jointPred, x.data(), 1, s.g.data());
}

TdtState ParakeetDecoder::initialState() const {
    TdtState s;
    const size_t H = static_cast<size_t>(config_.predHidden), L = static_cast<size_t>(config_.predLayers);
    s.h.assign(L * H, 0.0f);
    s.c.assign(L * H, 0.0f);
    s.g.assign(static_cast<size_t>(config_.jointHidden), 0.0f);
    predict(-1, s);
    return s;
}

void ParakeetDecoder::projectEncoder(const float* encoder, int64_t frames, float* f) const {
    apply(jointEnc, encoder, frames, f);
}

std::vector<TdtToken> ParakeetDecoder::greedy(const float* f, int64_t from, int64_t to, TdtState& s,
                                              std::vector<float>* record) const {
    const int64_t J = config_.jointHidden, outs = config_.jointOutputs();
    const int blank = config_.blank();
    const int D = static_cast<int>(config_.durations.size());
    std::vector<float> z(static_cast<size_t>(J)), logits(static_cast<size_t>(outs));
    std::vector<TdtToken> tokens;
    int64_t t = from + s.offset;
    int symbols = s.symbols;
    const int act = config_.jointActivation == "relu" ? 0 : config_.jointActivation == "tanh" ? 1 : 2;
    while (t < to) {
        const float* ft = f + t * J;
        for (int64_t i = 0; i < J; ++i) {
            const float v = ft[i] + s.g[static_cast<size_t>(i)];
            z[static_cast<size_t>(i)] = act == 0 ? std::max(v, 0.0f) : act == 1 ? std::tanh(v) : 1.0f / (1.0f + std::exp(-v));
        }
        apply(jointOut, z.data(), 1, logits.data());
        if (record) record->insert(record->end(), logits.begin(), logits.end());
        int k = 0;
        for (int i = 1; i <= blank; ++i)
            if (logits[static_cast<size_t>(i)] > logits[static_cast<size_t>(k)]) k = i;
        int di = 0;
        for (int i = 1; i < D; ++i)
            if (logits[static_cast<size_t>(blank + 1 + i)] > logits[static_cast<size_t>(blank + 1 + di)]) di = i;
        const int duration = config_.durations[static_cast<size_t>(di)];
        if (k == blank) {
            t += std::max(duration, 1);
            symbols = 0;
            continue;
        }
        tokens.push_back({k, t, duration});
        predict(k, s);
        if (duration == 0) {
            if (++symbols >= config_.maxSymbols) {
                ++t;
                symbols = 0;
            }
        } else {
            t += duration;
            symbols = 0;
        }
    }
    s.offset = t - to;
    s.symbols = symbols;
    return tokens;
}

}  // namespace platform::parakeet
