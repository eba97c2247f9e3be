#include "platform/inference/Kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/InstructionSets.h"
#include "platform/inference/QuantisedProduct.h"

#if ISA_X86
#include <immintrin.h>
#endif

// Hot loops are compiled per instruction set (see InstructionSets.h).
#define KERNEL ISA_LOOP_BODY

namespace platform::inference {

namespace {

// exp with range reduction to [-ln2/2, ln2/2] and a degree-6 polynomial; written without calls so
// that the compiler vectorises the loops that use it.
inline float fastExp(float input) {
    // Written as selects so that a NaN (which no comparison holds for) lands inside the range:
    // the exponent below is then a small integer whatever the weights made of the input, and the
    // NaN itself is returned at the end.
    float x = input > -87.3f ? input : -87.3f;
    x = x < 88.7f ? x : 88.7f;
    // Round x / ln 2 to the nearest integer with the 1.5 * 2^23 trick (no library call, so the
    // loops around this vectorise).
    const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const float scale = std::bit_cast<float>((static_cast<int32_t>(n) + 127) << 23);
    return input == input ? p * scale : input;
}

// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7).
inline float fastErf(float x) {
    float a = std::fabs(x);
    float t = 1.0f / (1.0f + 0.3275911f * a);
    float y = ((((1.061405429f * t - 1.453152027f) * t + 1.421413741f) * t - 0.284496736f) * t + 0.254829592f) * t;
    y = 1.0f - y * fastExp(-a * a);
    return x < 0.0f ? -y : y;
}

inline float sigmoidValue(float v) { return 1.0f / (1.0f + fastExp(-v)); }

inline float tanhValue(float v) { return 2.0f * sigmoidValue(2.0f * v) - 1.0f; }

KERNEL void swishRow(float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = y[i] * sigmoidValue(y[i]);
}

KERNEL void gluRow(const float* in, int64_t cols, float* out) {
    for (int64_t i = 0; i < cols; ++i) out[i] = in[i] * sigmoidValue(in[cols + i]);
}

// One output row of a depthwise convolution: the taps that fall inside [0, time) are summed.
KERNEL void depthwiseConv1dRow(const float* x, int64_t t, int64_t time, int64_t channels, const float* weight,
                               int64_t kernel, const float* bias, float* y) {
    const int64_t pad = (kernel - 1) / 2;
    for (int64_t c = 0; c < channels; ++c) y[c] = bias ? bias[c] : 0.0f;
    for (int64_t j = 0; j < kernel; ++j) {
        const int64_t src = t + j - pad;
        if (src < 0 || src >= time) continue;
        const float* xr = x + src * channels;
        for (int64_t c = 0; c < channels; ++c) y[c] += weight[c * kernel + j] * xr[c];
    }
}

inline float geluValue(float v) { return 0.5f * v * (1.0f + fastErf(v * 0.70710678118654752f)); }

KERNEL void geluRow(float* y, int64_t n, const float* bias) {
    if (bias) {
        for (int64_t i = 0; i < n; ++i) y[i] = geluValue(y[i] + bias[i]);
    } else {
        for (int64_t i = 0; i < n; ++i) y[i] = geluValue(y[i]);
    }
}

KERNEL void expRow(float* x, int64_t n) {
    for (int64_t i = 0; i < n; ++i) x[i] = fastExp(x[i]);
}

KERNEL void addRow(float* y, const float* b, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] += b[i];
}

KERNEL void layerNormRow(const float* x, float* y, int64_t dim, const float* gamma, const float* beta, float eps) {
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int64_t i = 0; i < dim; ++i) sum += x[i];
    float mean = sum / static_cast<float>(dim);
    float var = 0.0f;
#pragma omp simd reduction(+ : var)
    for (int64_t i = 0; i < dim; ++i) {
        float d = x[i] - mean;
        var += d * d;
    }
    float inv = 1.0f / std::sqrt(var / static_cast<float>(dim) + eps);
    for (int64_t i = 0; i < dim; ++i) y[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
}

KERNEL float expSumRow(float* x, int64_t n, float shift) {
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int64_t i = 0; i < n; ++i) {
        float e = fastExp(x[i] - shift);
        x[i] = e;
        sum += e;
    }
    return sum;
}

// x[i] = exp(x[i] - max(x)); returns the sum. A row of -inf only (every key masked) becomes zeros,
// with sum 0.
KERNEL float expShiftedRow(float* x, int64_t n) {
    float m = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : m)
    for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
    if (m == -std::numeric_limits<float>::infinity()) {
        for (int64_t i = 0; i < n; ++i) x[i] = 0.0f;
        return 0.0f;
    }
    return expSumRow(x, n, m);
}

// A row of -inf only (every key masked) becomes zeros.
KERNEL void softmaxRow(float* x, int64_t n) {
    const float sum = expShiftedRow(x, n);
    if (sum == 0.0f) return;
    const float inv = 1.0f / sum;
    for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

// y[r, o] (+)= dot(W[o, :], x[r, :]) + bias[o] for a few rows: the decoder's one-token steps, where
// the weights are read once from memory and the rows stay in cache.
KERNEL void smallRowsDot(const float* x, int64_t rows, int64_t in, const float* w, const float* bias, int64_t o0,
                         int64_t o1, int64_t out, float* y, bool accumulate) {
    for (int64_t o = o0; o < o1; ++o) {
        const float* wr = w + o * in;
        float acc[4] = {0, 0, 0, 0};
        for (int64_t r = 0; r < rows; ++r) {
            const float* xr = x + r * in;
            float s = 0.0f;
#pragma omp simd reduction(+ : s)
            for (int64_t i = 0; i < in; ++i) s += wr[i] * xr[i];
            acc[r] = s;
        }
        float b = bias ? bias[o] : 0.0f;
        for (int64_t r = 0; r < rows; ++r) {
            float v = acc[r] + b;
            y[r * out + o] = accumulate ? y[r * out + o] + v : v;
        }
    }
}

// The bias and, with `gelu`, the activation of a block of a product's output.
struct BiasGelu {
    const float* bias;
    bool gelu;
    static void run(void* context, float* c, int64_t ldc, int64_t column, int64_t rows, int64_t columns) {
        const BiasGelu& e = *static_cast<const BiasGelu*>(context);
        const float* bias = e.bias ? e.bias + column : nullptr;
        for (int64_t r = 0; r < rows; ++r) {
            if (e.gelu) Dispatch<geluRow>::run(c + r * ldc, columns, bias);
            else if (bias) Dispatch<addRow>::run(c + r * ldc, bias, columns);
        }
    }
    // The epilogue that applies this, or none when there is nothing to apply.
    ProductEpilogue step() { return bias || gelu ? ProductEpilogue{&BiasGelu::run, this} : ProductEpilogue{}; }
};

// y = x * W^T + bias (added to y with `accumulate`), then GELU with `gelu`.
void project(const float* x, int64_t rows, int64_t in, const float* weight, const float* bias, int64_t out, float* y,
             bool accumulate, bool gelu) {
    if (rows <= 0 || out <= 0) return;
    if (rows <= 4) {
        const int64_t block = 16;
        const int64_t blocks = (out + block - 1) / block;
        parallelFor(blocks, rowsPerPiece(block * in, 32768), [&](int64_t first, int64_t last) {
            const int64_t o0 = first * block, o1 = std::min(out, last * block);
            Dispatch<smallRowsDot>::run(x, rows, in, weight, bias, o0, o1, out, y, accumulate);
            if (gelu) {
                for (int64_t r = 0; r < rows; ++r) Dispatch<geluRow>::run(y + r * out + o0, o1 - o0, nullptr);
            }
        });
        return;
    }
    BiasGelu epilogue{bias, gelu};
    gemm(false, true, rows, out, in, 1.0f, x, in, weight, in, accumulate ? 1.0f : 0.0f, y, out, epilogue.step());
}

}  // namespace

void linear(const float* x, int64_t rows, int64_t in, const float* weight, const float* bias, int64_t out,
            float* y, bool accumulate) {
    project(x, rows, in, weight, bias, out, y, accumulate, false);
}

void linearGelu(const float* x, int64_t rows, int64_t in, const float* weight, const float* bias, int64_t out, float* y) {
    project(x, rows, in, weight, bias, out, y, false, true);
}

void layerNorm(const float* x, float* y, int64_t rows, int64_t dim, const float* gamma, const float* beta, float eps) {
    parallelFor(rows, rowsPerPiece(dim, 16384), [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) Dispatch<layerNormRow>::run(x + r * dim, y + r * dim, dim, gamma, beta, eps);
    });
}

namespace {
// Makes row r of y [rows, columns] with makeRow(r), then quantises it into `out` (asymmetric, as
// quantiseRows) while it is in cache.
template <typename MakeRow>
void eachRowQuantised(const float* y, int64_t rows, int64_t columns, QuantisedRows& out, const MakeRow& makeRow) {
    out.resize(rows, columns);
    parallelFor(rows, rowsPerPiece(columns, 16384), [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) {
            makeRow(r);
            quantiseRowRange(y + r * columns, 1, out, r, RowScheme::asymmetric);
        }
    });
}
}  // namespace

void layerNormQuantised(const float* x, float* y, int64_t rows, int64_t dim, const float* gamma, const float* beta,
                        QuantisedRows& out, float eps) {
    eachRowQuantised(y, rows, dim, out,
                     [&](int64_t r) { Dispatch<layerNormRow>::run(x + r * dim, y + r * dim, dim, gamma, beta, eps); });
}

void softmaxRows(float* x, int64_t rows, int64_t cols, int64_t ld) {
    parallelFor(rows, rowsPerPiece(cols, 65536), [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) Dispatch<softmaxRow>::run(x + r * ld, cols);
    });
}

void softmax(float* x, int64_t n) { Dispatch<softmaxRow>::run(x, n); }

float expShifted(float* x, int64_t n) { return Dispatch<expShiftedRow>::run(x, n); }

void logSoftmax(const float* x, int64_t n, float* out) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
    if (m == -std::numeric_limits<float>::infinity()) {
        std::fill(out, out + n, -std::numeric_limits<float>::infinity());
        return;
    }
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] - m;
    Dispatch<expRow>::run(out, n);
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += out[i];
    const float lse = m + static_cast<float>(std::log(sum));
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] - lse;
}

void conv1dK3(const float* input, bool timeMajorInput, int64_t inTime, int64_t channels, const float* weight,
              const float* bias, int64_t outChannels, int stride, float* output, float* columns, bool applyGelu) {
    const int64_t outTime = (inTime - 1) / stride + 1;
    const int64_t k = channels * 3;
    parallelFor(outTime, rowsPerPiece(k, 16384), [&](int64_t first, int64_t last) {
        for (int64_t t = first; t < last; ++t) {
            float* col = columns + t * k;
            for (int tap = 0; tap < 3; ++tap) {
                const int64_t src = t * stride + tap - 1;
                const bool inside = src >= 0 && src < inTime;
                for (int64_t c = 0; c < channels; ++c) {
                    float v = 0.0f;
                    if (inside) v = timeMajorInput ? input[src * channels + c] : input[c * inTime + src];
                    col[c * 3 + tap] = v;
                }
            }
        }
    });
    BiasGelu epilogue{bias, applyGelu};
    gemm(false, true, outTime, outChannels, k, 1.0f, columns, k, weight, k, 0.0f, output, outChannels, epilogue.step());
}

void swish(float* y, int64_t n) {
    const int64_t block = 4096;
    const int64_t blocks = (n + block - 1) / block;
    parallelFor(blocks, 16, [&](int64_t first, int64_t last) {
        for (int64_t b = first; b < last; ++b) Dispatch<swishRow>::run(y + b * block, std::min(block, n - b * block));
    });
}

void swishQuantised(float* y, int64_t rows, int64_t columns, QuantisedRows& out) {
    // Row by row, the last values of a row that is no whole number of vectors would go through the
    // loop's scalar remainder, which rounds a little differently from the vector body that the
    // loop over the whole array gives them: such rows take the two loops, for the same values.
    if (columns % 16 != 0) {
        swish(y, rows * columns);
        quantiseRows(y, rows, columns, columns, out);
        return;
    }
    eachRowQuantised(y, rows, columns, out, [&](int64_t r) { Dispatch<swishRow>::run(y + r * columns, columns); });
}

void relu(float* y, int64_t n) {
    parallelFor(n, 65536, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) y[i] = y[i] > 0.0f ? y[i] : 0.0f;
    });
}

void glu(const float* in, int64_t rows, int64_t cols, float* out) {
    parallelFor(rows, rowsPerPiece(cols, 16384), [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) Dispatch<gluRow>::run(in + r * 2 * cols, cols, out + r * cols);
    });
}

void depthwiseConv1d(const float* x, int64_t time, int64_t channels, const float* weight, int64_t kernel,
                     const float* bias, float* y) {
    parallelFor(time, rowsPerPiece(channels * kernel, 65536), [&](int64_t first, int64_t last) {
        for (int64_t t = first; t < last; ++t)
            Dispatch<depthwiseConv1dRow>::run(x, t, time, channels, weight, kernel, bias, y + t * channels);
    });
}

namespace {

// One output row of a 3x3 stride-2 convolution from one input row and one row of the kernel,
// added to what `o` holds. The input row comes split into its even and odd columns (odd[ow - 1] is 0
// when the row has no column past its last even one), so that every output column reads its three
// taps at the same offsets and the loop runs in vectors: output x takes columns 2x-1, 2x and 2x+1.
KERNEL void addConv3x3Stride2Row(const float* even, const float* odd, int64_t ow, const float* k, float* o) {
    const float k0 = k[0], k1 = k[1], k2 = k[2];
    o[0] += k1 * even[0] + k2 * odd[0];  // no column left of the first
    for (int64_t x = 1; x < ow; ++x) o[x] += k0 * odd[x - 1] + k1 * even[x] + k2 * odd[x];
}

// One output plane of a 3x3 stride-2 convolution of one input plane, added to what `out` holds.
KERNEL void addConv3x3Stride2PlaneBody(const float* in, int64_t h, int64_t w, const float* k, float* out) {
    const int64_t oh = (h - 1) / 2 + 1, ow = (w - 1) / 2 + 1;
    thread_local std::vector<float> split;
    if (split.size() < static_cast<size_t>(2 * ow)) split.resize(static_cast<size_t>(2 * ow));
    float* even = split.data();
    float* odd = even + ow;
    for (int64_t y = 0; y < oh; ++y) {
        for (int64_t dy = 0; dy < 3; ++dy) {
            const int64_t sy = 2 * y + dy - 1;
            if (sy < 0 || sy >= h) continue;
            const float* row = in + sy * w;
            for (int64_t x = 0; x < w / 2; ++x) {
                even[x] = row[2 * x];
                odd[x] = row[2 * x + 1];
            }
            if (w % 2 != 0) {
                even[ow - 1] = row[w - 1];
                odd[ow - 1] = 0.0f;
            }
            addConv3x3Stride2Row(even, odd, ow, k + dy * 3, out + y * ow);
        }
    }
}

void addConv3x3Stride2Plane(const float* in, int64_t h, int64_t w, const float* k, float* out) {
    Dispatch<&addConv3x3Stride2PlaneBody>::run(in, h, w, k, out);
}

}  // namespace

void conv2d3x3Stride2(const float* in, int64_t h, int64_t w, const float* weight, const float* bias,
                      int64_t channels, float* out) {
    const int64_t plane = ((h - 1) / 2 + 1) * ((w - 1) / 2 + 1);
    parallelFor(channels, rowsPerPiece(plane * 9, 65536), [&](int64_t first, int64_t last) {
        for (int64_t c = first; c < last; ++c) {
            float* o = out + c * plane;
            std::fill(o, o + plane, bias ? bias[c] : 0.0f);
            addConv3x3Stride2Plane(in, h, w, weight + c * 9, o);
        }
    });
}

void depthwiseConv2d3x3Stride2(const float* in, int64_t channels, int64_t h, int64_t w, const float* weight,
                               const float* bias, float* out) {
    const int64_t plane = ((h - 1) / 2 + 1) * ((w - 1) / 2 + 1);
    parallelFor(channels, rowsPerPiece(plane * 9, 65536), [&](int64_t first, int64_t last) {
        for (int64_t c = first; c < last; ++c) {
            float* o = out + c * plane;
            std::fill(o, o + plane, bias ? bias[c] : 0.0f);
            addConv3x3Stride2Plane(in + c * h * w, h, w, weight + c * 9, o);
        }
    });
}

void lstmCell(const float* gates, float* h, float* c, int64_t hidden) {
    for (int64_t j = 0; j < hidden; ++j) {
        const float i = sigmoidValue(gates[j]);
        const float f = sigmoidValue(gates[hidden + j]);
        const float g = tanhValue(gates[2 * hidden + j]);
        const float o = sigmoidValue(gates[3 * hidden + j]);
        c[j] = f * c[j] + i * g;
        h[j] = o * tanhValue(c[j]);
    }
}

namespace {

void transposeScalar(const float* src, int64_t ldSrc, int64_t rows, int64_t columns, float* dst, int64_t ldDst) {
    // In tiles of 16 rows, so that the rows a tile reads stay in a few cache lines.
    for (int64_t r0 = 0; r0 < rows; r0 += 16) {
        const int64_t r1 = std::min(rows, r0 + 16);
        for (int64_t c = 0; c < columns; ++c)
            for (int64_t r = r0; r < r1; ++r) dst[c * ldDst + r] = src[r * ldSrc + c];
    }
}

#if ISA_X86
// GCC 12's AVX-512 headers start some intrinsics from a deliberately undefined vector, which its
// own uninitialised-use analysis then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Whole tiles of 16 by 16 transposed in registers; the rest of the block as above.
ISA_AVX512 void transposeAvx512(const float* src, int64_t ldSrc, int64_t rows, int64_t columns, float* dst,
                                int64_t ldDst) {
    const int64_t wholeRows = rows / 16 * 16, wholeColumns = columns / 16 * 16;
    for (int64_t r0 = 0; r0 < wholeRows; r0 += 16) {
        for (int64_t c0 = 0; c0 < wholeColumns; c0 += 16) {
            __m512 r[16], t[16], u[16], v[16], o[16];
            for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(src + (r0 + i) * ldSrc + c0);
            // Pairs of rows interleaved by element, then by pairs of elements, then by groups of
            // four, then of eight: row i of the tile ends up as register i's column.
            for (int i = 0; i < 16; i += 2) {
                t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
                t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
            }
            for (int i = 0; i < 16; i += 4) {
                u[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
                u[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
                u[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
                u[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
            }
            for (int i = 0; i < 16; i += 8) {
                for (int j = 0; j < 4; ++j) {
                    v[i + j] = _mm512_shuffle_f32x4(u[i + j], u[i + j + 4], 0x88);
                    v[i + j + 4] = _mm512_shuffle_f32x4(u[i + j], u[i + j + 4], 0xdd);
                }
            }
            for (int j = 0; j < 8; ++j) {
                o[j] = _mm512_shuffle_f32x4(v[j], v[j + 8], 0x88);
                o[j + 8] = _mm512_shuffle_f32x4(v[j], v[j + 8], 0xdd);
            }
            for (int i = 0; i < 16; ++i) _mm512_storeu_ps(dst + (c0 + i) * ldDst + r0, o[i]);
        }
    }
    if (wholeColumns < columns) transposeScalar(src + wholeColumns, ldSrc, wholeRows, columns - wholeColumns,
                                                dst + wholeColumns * ldDst, ldDst);
    if (wholeRows < rows) transposeScalar(src + wholeRows * ldSrc, ldSrc, rows - wholeRows, columns, dst + wholeRows, ldDst);
}
#pragma GCC diagnostic pop
#endif

}  // namespace

void transpose(const float* src, int64_t ldSrc, int64_t rows, int64_t columns, float* dst, int64_t ldDst) {
#if ISA_X86
    if (instructionSet() == InstructionSet::avx512) return transposeAvx512(src, ldSrc, rows, columns, dst, ldDst);
#endif
    transposeScalar(src, ldSrc, rows, columns, dst, ldDst);
}

void halfToFloat(const uint16_t* in, float* out, int64_t n) {
    parallelFor(n, 1 << 18, [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
        uint32_t h = in[i];
        uint32_t sign = (h & 0x8000u) << 16;
        uint32_t exp = (h >> 10) & 0x1fu;
        uint32_t mant = h & 0x3ffu;
        uint32_t bits;
        if (exp == 0) {
            if (mant == 0) {
                bits = sign;
            } else {  // subnormal: normalise
                int e = -1;
                do {
                    ++e;
                    mant <<= 1;
                } while ((mant & 0x400u) == 0);
                bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mant & 0x3ffu) << 13;
            }
        } else if (exp == 0x1f) {
            bits = sign | 0x7f800000u | mant << 13;
        } else {
            bits = sign | (exp + 112) << 23 | mant << 13;
        }
        std::memcpy(&out[i], &bits, sizeof bits);
    }
    });
}

void bfloat16ToFloat(const uint16_t* in, float* out, int64_t n) {
    parallelFor(n, 1 << 18, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
            std::memcpy(&out[i], &bits, sizeof bits);
        }
    });
}

}  // namespace platform::inference
