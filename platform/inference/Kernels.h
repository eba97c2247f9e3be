#pragma once
// The element-wise and row-wise loops of the speech engines. Every function works on row-major
// float32 memory and runs on the shared OpenMP pool when the work is large enough.

#include <cstdint>

namespace platform::inference {

struct QuantisedRows;

// A fully connected layer: y[rows, out] = x[rows, in] * W[out, in]^T + bias (bias may be null).
// With `accumulate`, the product is added to what y holds (a residual connection).
void linear(const float* x, int64_t rows, int64_t in, const float* weight, const float* bias, int64_t out,
            float* y, bool accumulate = false);

// y[rows, out] = gelu(x[rows, in] * W[out, in]^T + bias) with the exact (erf) GELU, applied to each
// block of the product while it is in cache.
void linearGelu(const float* x, int64_t rows, int64_t in, const float* weight, const float* bias, int64_t out, float* y);

// Layer normalisation of each row over `dim` values (the reference's epsilon is 1e-5).
void layerNorm(const float* x, float* y, int64_t rows, int64_t dim, const float* gamma, const float* beta,
               float eps = 1e-5f);

// Layer normalisation of x into y as above, each row then quantised into `out` (asymmetric, as
// quantiseRows) while it is in cache: the same rows as layerNorm followed by quantiseRows of y, in one
// loop and one pass over the rows.
void layerNormQuantised(const float* x, float* y, int64_t rows, int64_t dim, const float* gamma, const float* beta,
                        QuantisedRows& out, float eps = 1e-5f);

// Softmax of each row in place; `ld` is the row stride.
void softmaxRows(float* x, int64_t rows, int64_t cols, int64_t ld);
// Softmax of one row, on the calling thread only.
void softmax(float* x, int64_t n);
// A softmax without its last division, on the calling thread: x[i] = exp(x[i] - max(x)), returning
// the sum by which the caller divides (0, with a row of zeros, when every value is -inf). Attention
// divides its output row (head-size values) instead of the row of scores.
float expShifted(float* x, int64_t n);
// Log-softmax of one row of n values into out.
void logSoftmax(const float* x, int64_t n, float* out);

// A one-dimensional convolution with kernel size 3 and padding 1 (Whisper's front convolutions).
// input is time-major [inTime, channels] when `timeMajorInput`, else channel-major [channels, inTime];
// weight is [outChannels, channels, 3]; output is time-major [outTime, outChannels], with
// outTime = (inTime - 1) / stride + 1. `columns` is scratch of outTime * channels * 3 floats. With
// `applyGelu` the output is gelu(convolution + bias).
void conv1dK3(const float* input, bool timeMajorInput, int64_t inTime, int64_t channels, const float* weight,
              const float* bias, int64_t outChannels, int stride, float* output, float* columns, bool applyGelu = false);

// y = x * sigmoid(x) (Swish, also called SiLU), in place.
void swish(float* y, int64_t n);
// Swish of rows [rows, columns] in place, each row then quantised into `out` (asymmetric) while it
// is in cache: the same as swish followed by quantiseRows, in one loop.
void swishQuantised(float* y, int64_t rows, int64_t columns, QuantisedRows& out);
// y = max(x, 0), in place.
void relu(float* y, int64_t n);
// Gated linear unit over the columns of each row: out[r, c] = in[r, c] * sigmoid(in[r, cols + c]), where
// each input row holds 2 * cols values.
void glu(const float* in, int64_t rows, int64_t cols, float* out);

// A depthwise convolution over time of time-major rows [time, channels], zero-padded by (kernel - 1) / 2
// on each side: y[t, c] = bias[c] + sum_j weight[c, j] * x[t + j - pad, c] (bias may be null).
void depthwiseConv1d(const float* x, int64_t time, int64_t channels, const float* weight, int64_t kernel,
                     const float* bias, float* y);

// 3x3 convolutions with stride 2 and zero padding 1 over planes of height h and width w; the output
// planes have height (h - 1) / 2 + 1 and width (w - 1) / 2 + 1.
// One input plane to `channels` output planes [channels, h', w'] (weight [channels, 1, 3, 3]).
void conv2d3x3Stride2(const float* in, int64_t h, int64_t w, const float* weight, const float* bias,
                      int64_t channels, float* out);
// Each of `channels` planes with its own filter (weight [channels, 1, 3, 3]).
void depthwiseConv2d3x3Stride2(const float* in, int64_t channels, int64_t h, int64_t w, const float* weight,
                               const float* bias, float* out);

// One LSTM step from the summed gate inputs [4 * hidden] in PyTorch's order (input, forget, cell,
// output): c = f * c + i * g, h = o * tanh(c).
void lstmCell(const float* gates, float* h, float* c, int64_t hidden);

// A block of a row-major matrix transposed, on the calling thread:
// dst[c * ldDst + r] = src[r * ldSrc + c] for r < rows and c < columns.
void transpose(const float* src, int64_t ldSrc, int64_t rows, int64_t columns, float* dst, int64_t ldDst);

// Float16 and bfloat16 bits to float32.
void halfToFloat(const uint16_t* in, float* out, int64_t n);
void bfloat16ToFloat(const uint16_t* in, float* out, int64_t n);

}  // namespace platform::inference
