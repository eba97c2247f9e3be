#pragma once
// The element-wise and row-wise loops of the speech engines. Every function works on row-major
// float32 memory and runs on the shared OpenMP pool when the work is large enough.

#include <cstdint>

namespace platform::inference {

// A fully connected layer: y[rows, out] = x[rows, in] * W[out, in]^T + bias (bias may be null).
// With `accumulate`, the product is added to what y holds (a residual connection).
void linear(const float* x, int64_t rows, int64_t in, const float* weight, const float* bias, int64_t out,
            float* y, bool accumulate = false);

// Layer normalisation of each row over `dim` values (the reference's epsilon is 1e-5).
void layerNorm(const float* x, float* y, int64_t rows, int64_t dim, const float* gamma, const float* beta,
               float eps = 1e-5f);

// y = gelu(y + bias) with the exact (erf) GELU; bias may be null; bias has `cols` values.
void biasGelu(float* y, int64_t rows, int64_t cols, const float* bias);
void gelu(float* y, int64_t n);

// y += bias per row.
void addBias(float* y, int64_t rows, int64_t cols, const float* bias);

// Softmax of each row in place; `ld` is the row stride.
void softmaxRows(float* x, int64_t rows, int64_t cols, int64_t ld);
// Softmax of one row, on the calling thread only.
void softmax(float* x, int64_t n);
// Log-softmax of one row of n values into out.
void logSoftmax(const float* x, int64_t n, float* out);

// A one-dimensional convolution with kernel size 3 and padding 1 (Whisper's front convolutions).
// input is time-major [inTime, channels] when `timeMajorInput`, else channel-major [channels, inTime];
// weight is [outChannels, channels, 3]; output is time-major [outTime, outChannels], with
// outTime = (inTime - 1) / stride + 1. `columns` is scratch of outTime * channels * 3 floats.
void conv1dK3(const float* input, bool timeMajorInput, int64_t inTime, int64_t channels, const float* weight,
              const float* bias, int64_t outChannels, int stride, float* output, float* columns);

// Float16 and bfloat16 bits to float32.
void halfToFloat(const uint16_t* in, float* out, int64_t n);
void bfloat16ToFloat(const uint16_t* in, float* out, int64_t n);

}  // namespace platform::inference
