#include "platform/inference/Attention.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/InstructionSets.h"
#include "platform/inference/Kernels.h"

#if ISA_X86
#include <immintrin.h>
#define KESTU_FUSED_ATTENTION 1
#else
#define KESTU_FUSED_ATTENTION 0
#endif

namespace platform::inference {

#if KESTU_FUSED_ATTENTION
// GCC 12's AVX-512 headers start some intrinsics from a deliberately undefined vector, which its
// own uninitialised-use analysis then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace {

// Attention without a causal mask, for head sizes of 16, 32, 48 or 64, on AVX-512: each thread
// takes a head and a block of query rows and works through the block six rows at a time. The six
// rows' scores (six rows of keys) stay in the core's first-level cache from the product with the
// keys through the softmax to the product with the values, and the head's keys and values (packed
// once per call, shared by all threads) stay in its second-level cache; the general path
// instead writes a block's scores to memory and reads them back twice, and on every core at once
// that traffic, not the arithmetic, sets its pace.
constexpr int kRows = 6;                // query rows per step: 6 x 4 accumulators fill the registers
constexpr int64_t kFusedBlockRows = 96;  // query rows per task (16 steps)

// acc[r][v] = q[r] . column 16 * v + lane of one chunk of 64 columns transposed ([headDim][64]).
ISA_AVX512 [[gnu::always_inline]] inline void chunkProducts(const float* const* q, int headDim, const float* k,
                                                            __m512 (&acc)[kRows][4]) {
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_setzero_ps();
    }
    for (int d = 0; d < headDim; ++d, k += 64) {
        const __m512 k0 = _mm512_load_ps(k), k1 = _mm512_load_ps(k + 16), k2 = _mm512_load_ps(k + 32),
                     k3 = _mm512_load_ps(k + 48);
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
            const __m512 b = _mm512_set1_ps(q[r][d]);
            acc[r][0] = _mm512_fmadd_ps(b, k0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(b, k1, acc[r][1]);
            acc[r][2] = _mm512_fmadd_ps(b, k2, acc[r][2]);
            acc[r][3] = _mm512_fmadd_ps(b, k3, acc[r][3]);
        }
    }
}

// scores[r][j] = scale * q[r] . keys[j] for j in [0, keysPadded), from the keys transposed in
// chunks of 64: kt[j / 64][d][j % 64], each chunk contiguous so that it streams in order. Also
// rowMax[r], the largest score of row r over the real keys [0, keys).
ISA_AVX512 void scoreRows(const float* const* q, int headDim, const float* kt, int64_t keys, int64_t keysPadded,
                                         float scale, float* scores, float* rowMax) {
    const __m512 s = _mm512_set1_ps(scale);
    __m512 best[kRows];
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) best[r] = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t j0 = 0; j0 < keysPadded; j0 += 64) {
        __m512 acc[kRows][4];
        chunkProducts(q, headDim, kt + j0 * headDim, acc);
        // Lanes past the last key (the zero padding) take no part in the maximum.
        __mmask16 real[4];
        for (int v = 0; v < 4; ++v) {
            const int64_t left = keys - (j0 + 16 * v);
            real[v] = left >= 16 ? static_cast<__mmask16>(0xFFFF) : left <= 0 ? 0 : static_cast<__mmask16>((1u << left) - 1);
        }
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) {
                const __m512 x = _mm512_mul_ps(acc[r][v], s);
                best[r] = _mm512_mask_max_ps(best[r], real[v], best[r], x);
                _mm512_store_ps(scores + r * keysPadded + j0 + 16 * v, x);
            }
        }
    }
    alignas(64) float lanes[16];
    for (int r = 0; r < kRows; ++r) {
        _mm512_store_ps(lanes, best[r]);
        rowMax[r] = *std::max_element(lanes, lanes + 16);
    }
}

// out[r] = inv[r] * sum_j p[r][j] * v[j] for the first `rows` of six rows, headDim = 16 * kVectors.
template <int kVectors>
ISA_AVX512 void weightRows(const float* p, int64_t keysPadded, int64_t keys, const float* v, int64_t ldv,
                                          const float* inv, int rows, float* out, int64_t ldo) {
    __m512 acc[kRows][kVectors];
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 4
        for (int x = 0; x < kVectors; ++x) acc[r][x] = _mm512_setzero_ps();
    }
    for (int64_t j = 0; j < keys; ++j) {
        const float* vr = v + j * ldv;
        __m512 vv[kVectors];
#pragma GCC unroll 4
        for (int x = 0; x < kVectors; ++x) vv[x] = _mm512_loadu_ps(vr + 16 * x);
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
            const __m512 b = _mm512_set1_ps(p[r * keysPadded + j]);
#pragma GCC unroll 4
            for (int x = 0; x < kVectors; ++x) acc[r][x] = _mm512_fmadd_ps(b, vv[x], acc[r][x]);
        }
    }
    for (int r = 0; r < rows; ++r) {
        const __m512 scale = _mm512_set1_ps(inv[r]);
        for (int x = 0; x < kVectors; ++x) _mm512_storeu_ps(out + r * ldo + 16 * x, _mm512_mul_ps(acc[r][x], scale));
    }
}

// exp(v - shift) for v <= shift: the polynomial of the kernels' exp, with the power of two applied
// by scalef (which needs no clamping and no integer tricks).
ISA_AVX512 [[gnu::always_inline]] inline __m512 expNotAbove(__m512 v, __m512 shift) {
    v = _mm512_max_ps(_mm512_sub_ps(v, shift), _mm512_set1_ps(-87.3f));
    const __m512 k =
        _mm512_roundscale_ps(_mm512_mul_ps(v, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693359375f), v);
    r = _mm512_fnmadd_ps(k, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_fmadd_ps(_mm512_set1_ps(1.9875691500e-4f), r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(p, k);
}

// x[i] = exp(x[i] - shift) for x[i] <= shift, returning the sum.
ISA_AVX512 float expSumNotAbove(float* x, int64_t n, float shift) {
    const __m512 vShift = _mm512_set1_ps(shift);
    __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 e0 = expNotAbove(_mm512_loadu_ps(x + i), vShift), e1 = expNotAbove(_mm512_loadu_ps(x + i + 16), vShift);
        _mm512_storeu_ps(x + i, e0);
        _mm512_storeu_ps(x + i + 16, e1);
        sum0 = _mm512_add_ps(sum0, e0);
        sum1 = _mm512_add_ps(sum1, e1);
    }
    for (; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 e = _mm512_maskz_mov_ps(m, expNotAbove(_mm512_maskz_loadu_ps(m, x + i), vShift));
        _mm512_mask_storeu_ps(x + i, m, e);
        sum0 = _mm512_add_ps(sum0, e);
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_add_ps(sum0, sum1));
    float sum = 0.0f;
    for (float v : lanes) sum += v;
    return sum;
}

bool fusedAttentionApplies(const AttentionArgs& a) {
    return instructionSet() == InstructionSet::avx512 && a.causalOffset < 0 && a.recordScores == nullptr && a.headDim % 16 == 0 && a.headDim <= 64 &&
           a.headDim > 0 && a.queries >= kFusedBlockRows;
}

void fusedAttention(const AttentionArgs& a, AttentionScratch& scratch) {
    const int64_t keysPadded = (a.keys + 63) / 64 * 64;
    const int64_t headFloats = static_cast<int64_t>(a.headDim) * keysPadded;
    // Per thread: a row of zeros, six rows of scores, their sums and maxima.
    const size_t perThread = static_cast<size_t>(64 + kRows * keysPadded + 32);
    scratch.reserveFloats(perThread);
    float* kt = scratch.shared(static_cast<size_t>(2 * a.heads * headFloats));
    float* vp = kt + a.heads * headFloats;
    // Every head's keys transposed in chunks of 64 (zero beyond the last key), and its values in
    // rows of headDim, one after the other.
    const int64_t chunks = keysPadded / 64;
    parallelFor(a.heads * chunks, 4, [&](int64_t first, int64_t last) {
        for (int64_t c = first; c < last; ++c) {
            const int64_t h = c / chunks, j0 = (c % chunks) * 64;
            float* dst = kt + h * headFloats + j0 * a.headDim;
            const int64_t end = std::min(j0 + 64, a.keys);
            for (int64_t j = j0; j < end; ++j) {
                const float* src = a.k + j * a.ldk + h * a.headDim;
                for (int d = 0; d < a.headDim; ++d) dst[d * 64 + (j - j0)] = src[d];
                std::memcpy(vp + h * headFloats + j * a.headDim, a.v + j * a.ldv + h * a.headDim,
                            sizeof(float) * static_cast<size_t>(a.headDim));
            }
            for (int d = 0; d < a.headDim; ++d) {
                for (int64_t j = end; j < j0 + 64; ++j) dst[d * 64 + (j - j0)] = 0.0f;
            }
        }
    });
    const int64_t blocks = (a.queries + kFusedBlockRows - 1) / kFusedBlockRows;
    ComputePool::shared().parallelFor(blocks * a.heads, 1, [&](int64_t firstTask, int64_t lastTask) {
        float* zeros = scratch.threadBlock(computeThreadIndex());  // the query of a row past the last
        std::fill(zeros, zeros + 64, 0.0f);
        float* scores = zeros + 64;
        float* inv = scores + kRows * keysPadded;
        float* rowMax = inv + 16;
        for (int64_t task = firstTask; task < lastTask; ++task) {
            const int64_t h = task / blocks;
            const int64_t blockEnd = std::min(a.queries, (task % blocks + 1) * kFusedBlockRows);
            const int64_t col = h * a.headDim;
            for (int64_t row0 = (task % blocks) * kFusedBlockRows; row0 < blockEnd; row0 += kRows) {
                const int rows = static_cast<int>(std::min<int64_t>(kRows, blockEnd - row0));
                const float* q[kRows];
                for (int r = 0; r < kRows; ++r) q[r] = r < rows ? a.q + (row0 + r) * a.ldq + col : zeros;
                scoreRows(q, a.headDim, kt + h * headFloats, a.keys, keysPadded, a.scale, scores, rowMax);
                // Every row has keys (there is no mask), so its maximum is finite and the sum at least 1.
                for (int r = 0; r < rows; ++r) inv[r] = 1.0f / expSumNotAbove(scores + r * keysPadded, a.keys, rowMax[r]);
                float* out = a.out + row0 * a.ldo + col;
                const float* v = vp + h * headFloats;
                switch (a.headDim / 16) {
                    case 1: weightRows<1>(scores, keysPadded, a.keys, v, a.headDim, inv, rows, out, a.ldo); break;
                    case 2: weightRows<2>(scores, keysPadded, a.keys, v, a.headDim, inv, rows, out, a.ldo); break;
                    case 3: weightRows<3>(scores, keysPadded, a.keys, v, a.headDim, inv, rows, out, a.ldo); break;
                    default: weightRows<4>(scores, keysPadded, a.keys, v, a.headDim, inv, rows, out, a.ldo); break;
                }
            }
        }
    });
}

// out[r][c] = q[r] . packed column c for the six rows q and c in [0, 64 * chunks), from columns
// transposed in chunks of 64 as the keys above (a row past the last query points at zeros).
ISA_AVX512 void productRows(const float* const* q, int headDim, const float* packed, int64_t chunks, float* out,
                            int64_t ldOut) {
    for (int64_t c = 0; c < chunks; ++c) {
        __m512 acc[kRows][4];
        chunkProducts(q, headDim, packed + c * 64 * headDim, acc);
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) _mm512_storeu_ps(out + r * ldOut + c * 64 + 16 * v, acc[r][v]);
        }
    }
}

// scores[j] = scale * (scores[j] + shifted[j]) for j < n, returning the largest.
ISA_AVX512 float addScaledRow(float* scores, const float* shifted, int64_t n, float scale) {
    const __m512 s = _mm512_set1_ps(scale);
    __m512 best = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t j = 0; j < n; j += 16) {
        const __mmask16 m = n - j >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1);
        const __m512 x =
            _mm512_mul_ps(_mm512_add_ps(_mm512_maskz_loadu_ps(m, scores + j), _mm512_maskz_loadu_ps(m, shifted + j)), s);
        _mm512_mask_storeu_ps(scores + j, m, x);
        best = _mm512_mask_max_ps(best, m, best, x);
    }
    return _mm512_reduce_max_ps(best);
}

// Packs rows [first, end) of one head's operand (row stride ld) transposed in chunks of 64 into
// `packed` ([chunks][headDim][64]), zero from `end` to the chunk's end.
void packTransposed(const float* rows, int64_t ld, int headDim, int64_t first, int64_t end, float* packed) {
    float* dst = packed + first * headDim;
    transpose(rows + first * ld, ld, end - first, headDim, dst, 64);
    if (end - first < 64) {
        for (int d = 0; d < headDim; ++d) std::fill(dst + d * 64 + (end - first), dst + d * 64 + 64, 0.0f);
    }
}

bool fusedRelativeAttentionApplies(const RelativeAttentionArgs& a) {
    return instructionSet() == InstructionSet::avx512 && a.headDim % 16 == 0 && a.headDim > 0 && a.length >= kRows;
}

// Relative-position attention as the fused attention above: a step of six query rows takes its
// scores with the keys and with its band of positions into the first-level cache, adds them, and
// weights the values, where the general path runs three products a block and reads the scores back.
// Every head's keys and positions are transposed once per call, shared by the threads.
void fusedRelativeAttention(const RelativeAttentionArgs& a, AttentionScratch& scratch) {
    const int64_t T = a.length;
    const int hd = a.headDim;
    const int64_t keysPadded = (T + 63) / 64 * 64;
    const int64_t positions = 2 * T - 1, positionsPadded = (positions + 63) / 64 * 64;
    // A step's band of positions starts at most 63 before its first needed row and spans T + 5 rows.
    const int64_t bandPadded = (T + kRows - 1 + 63) / 64 * 64 + 64;
    const int64_t headKeys = keysPadded * hd, headPositions = positionsPadded * hd, headValues = T * hd;
    // Per thread: a row of zeros, six rows of scores, six of the band, their sums.
    const int64_t zeroFloats = (hd + 15) / 16 * 16;
    const size_t perThread = static_cast<size_t>(zeroFloats + kRows * keysPadded + kRows * bandPadded + 16);
    scratch.reserveFloats(perThread);
    float* kt = scratch.shared(static_cast<size_t>(a.heads * (headKeys + headPositions + headValues)));
    float* pt = kt + a.heads * headKeys;
    float* vp = pt + a.heads * headPositions;
    const int64_t keyChunks = keysPadded / 64, positionChunks = positionsPadded / 64;
    parallelFor(a.heads * (keyChunks + positionChunks), 4, [&](int64_t first, int64_t last) {
        for (int64_t c = first; c < last; ++c) {
            const int64_t h = c / (keyChunks + positionChunks), chunk = c % (keyChunks + positionChunks);
            const int64_t col = h * hd;
            if (chunk < keyChunks) {
                const int64_t j0 = chunk * 64, end = std::min(j0 + 64, T);
                packTransposed(a.k + col, a.ld, hd, j0, end, kt + h * headKeys);
                for (int64_t j = j0; j < end; ++j)
                    std::memcpy(vp + h * headValues + j * hd, a.v + j * a.ld + col, sizeof(float) * static_cast<size_t>(hd));
            } else {
                const int64_t j0 = (chunk - keyChunks) * 64;
                packTransposed(a.p + col, a.ld, hd, j0, std::min(j0 + 64, positions), pt + h * headPositions);
            }
        }
    });
    const int64_t blockRows = 66;  // eleven steps
    const int64_t blocks = (T + blockRows - 1) / blockRows;
    ComputePool::shared().parallelFor(blocks * a.heads, 1, [&](int64_t firstTask, int64_t lastTask) {
        float* zeros = scratch.threadBlock(computeThreadIndex());  // the query of a row past the last
        std::fill(zeros, zeros + zeroFloats, 0.0f);
        float* scores = zeros + zeroFloats;
        float* band = scores + kRows * keysPadded;
        float* inv = band + kRows * bandPadded;
        for (int64_t task = firstTask; task < lastTask; ++task) {
            const int64_t h = task / blocks;
            const int64_t blockEnd = std::min(T, (task % blocks + 1) * blockRows);
            const int64_t col = h * hd;
            for (int64_t row0 = (task % blocks) * blockRows; row0 < blockEnd; row0 += kRows) {
                const int rows = static_cast<int>(std::min<int64_t>(kRows, blockEnd - row0));
                const float* qu[kRows];
                const float* qv[kRows];
                for (int r = 0; r < kRows; ++r) {
                    qu[r] = r < rows ? a.qu + (row0 + r) * a.ld + col : zeros;
                    qv[r] = r < rows ? a.qv + (row0 + r) * a.ld + col : zeros;
                }
                productRows(qu, hd, kt + h * headKeys, keyChunks, scores, keysPadded);
                // Query i and key j are i - j apart: position row T-1-i+j. The step's rows need
                // position rows T-rows-row0 ... 2T-2-row0; the band starts at the chunk holding the first.
                const int64_t bandFirst = (T - rows - row0) / 64 * 64;
                const int64_t bandChunks = (2 * T - 2 - row0 - bandFirst) / 64 + 1;
                productRows(qv, hd, pt + h * headPositions + bandFirst * hd, bandChunks, band, bandPadded);
                for (int r = 0; r < rows; ++r) {
                    float* s = scores + r * keysPadded;
                    const float best = addScaledRow(s, band + r * bandPadded + (T - 1 - (row0 + r) - bandFirst), T, a.scale);
                    inv[r] = 1.0f / expSumNotAbove(s, T, best);
                }
                // The rows past the last query keep the zeros their zero queries gave: the values'
                // product reads all six rows and stores the real ones.
                float* out = a.out + row0 * a.ld + col;
                const float* v = vp + h * headValues;
                for (int c0 = 0; c0 < hd; c0 += 64) {
                    switch (std::min(64, hd - c0) / 16) {
                        case 1: weightRows<1>(scores, keysPadded, T, v + c0, hd, inv, rows, out + c0, a.ld); break;
                        case 2: weightRows<2>(scores, keysPadded, T, v + c0, hd, inv, rows, out + c0, a.ld); break;
                        case 3: weightRows<3>(scores, keysPadded, T, v + c0, hd, inv, rows, out + c0, a.ld); break;
                        default: weightRows<4>(scores, keysPadded, T, v + c0, hd, inv, rows, out + c0, a.ld); break;
                    }
                }
            }
        }
    });
}

}  // namespace
#pragma GCC diagnostic pop
#endif

void AttentionScratch::reserve(int64_t maxKeys) {
    const int threads = computeThreads();
    // The block's scores, then one sum per row.
    const size_t block = static_cast<size_t>(kBlockRows * (maxKeys + 1));
    if (block <= blockFloats_ && threads <= threads_) return;
    blockFloats_ = std::max(block, blockFloats_);
    threads_ = std::max(threads, threads_);
    buffer_.resize(blockFloats_ * static_cast<size_t>(threads_));
}

void AttentionScratch::reserveFloats(size_t floats) {
    const int threads = computeThreads();
    if (floats <= blockFloats_ && threads <= threads_) return;
    blockFloats_ = std::max(floats, blockFloats_);
    threads_ = std::max(threads, threads_);
    buffer_.resize(blockFloats_ * static_cast<size_t>(threads_));
}

void relativePositionAttention(const RelativeAttentionArgs& a, AttentionScratch& scratch) {
    const int64_t T = a.length;
    if (T <= 0) return;
#if KESTU_FUSED_ATTENTION
    if (fusedRelativeAttentionApplies(a)) {
        fusedRelativeAttention(a, scratch);
        return;
    }
#endif
    // Row i needs the position rows T-1-i ... 2T-2-i, so a block of rows needs T + rows - 1 of them.
    const int64_t blockRows = 64;
    const int64_t rowsMax = std::min(blockRows, T);
    scratch.reserveFloats(static_cast<size_t>(rowsMax * (T + T + rowsMax - 1)));
    const int64_t blocks = (T + blockRows - 1) / blockRows;
    const int64_t tasks = blocks * a.heads;
    const bool parallel = tasks > 1 && T * T * a.heads > 4096;
    // One task per piece: a task is one head's block of rows, large enough on its own.
    ComputePool::shared().parallelFor(tasks, parallel ? 1 : tasks, [&](int64_t firstTask, int64_t lastTask) {
    for (int64_t task = firstTask; task < lastTask; ++task) {
        const int h = static_cast<int>(task / blocks);
        const int64_t row0 = (task % blocks) * blockRows;
        const int64_t rows = std::min(blockRows, T - row0);
        const int thread = computeThreadIndex();
        float* s = scratch.threadBlock(thread);
        const int64_t width = T + rows - 1;
        float* bd = s + rows * T;
        const int64_t col = static_cast<int64_t>(h) * a.headDim;
        const int64_t firstPosition = T - row0 - rows;  // position row of the block's last query row, column 0
        gemm(false, true, rows, T, a.headDim, a.scale, a.qu + row0 * a.ld + col, a.ld, a.k + col, a.ld, 0.0f, s, T);
        gemm(false, true, rows, width, a.headDim, a.scale, a.qv + row0 * a.ld + col, a.ld,
             a.p + firstPosition * a.ld + col, a.ld, 0.0f, bd, width);
        for (int64_t r = 0; r < rows; ++r) {
            // Query row0 + r, key j: relative position (row0 + r) - j is position row T-1-(row0+r)+j,
            // which is column (T-1-(row0+r)+j) - firstPosition = rows - 1 - r + j of this block.
            float* sr = s + r * T;
            const float* br = bd + r * width + (rows - 1 - r);
            for (int64_t j = 0; j < T; ++j) sr[j] += br[j];
            softmax(sr, T);
        }
        gemm(false, false, rows, a.headDim, T, 1.0f, s, T, a.v + col, a.ld, 0.0f, a.out + row0 * a.ld + col, a.ld);
    }
    });
}

void attention(const AttentionArgs& a, AttentionScratch& scratch) {
    if (a.queries <= 0) return;
    if (a.keys <= 0) throw std::invalid_argument("attention over no keys");
#if KESTU_FUSED_ATTENTION
    if (fusedAttentionApplies(a)) {
        fusedAttention(a, scratch);
        return;
    }
#endif
    scratch.reserve(a.keys);
    const int64_t blockRows = AttentionScratch::kBlockRows;
    const int64_t blocks = (a.queries + blockRows - 1) / blockRows;
    const int64_t tasks = blocks * a.heads;
    const bool parallel = tasks > 1 && a.queries * a.keys * a.heads > 4096;
    ComputePool::shared().parallelFor(tasks, parallel ? 1 : tasks, [&](int64_t firstTask, int64_t lastTask) {
    for (int64_t task = firstTask; task < lastTask; ++task) {
        const int h = static_cast<int>(task / blocks);
        const int64_t row0 = (task % blocks) * blockRows;
        const int64_t rows = std::min(blockRows, a.queries - row0);
        const int thread = computeThreadIndex();
        float* s = scratch.threadBlock(thread);
        float* rowSums = s + blockRows * a.keys;
        const int64_t col = static_cast<int64_t>(h) * a.headDim;
        gemm(false, true, rows, a.keys, a.headDim, a.scale, a.q + row0 * a.ldq + col, a.ldq, a.k + col, a.ldk, 0.0f,
             s, a.keys);
        if (a.causalOffset >= 0) {
            for (int64_t r = 0; r < rows; ++r) {
                const int64_t last = a.causalOffset + row0 + r;
                for (int64_t j = last + 1; j < a.keys; ++j) s[r * a.keys + j] = -std::numeric_limits<float>::infinity();
            }
        }
        if (a.recordScores && (*a.recordScores)[static_cast<size_t>(h)]) {
            std::memcpy((*a.recordScores)[static_cast<size_t>(h)] + row0 * a.keys, s,
                        sizeof(float) * static_cast<size_t>(rows * a.keys));
        }
        // The softmax's division moves past the product with the values: one pass over the scores
        // fewer, and a division of headDim values per row instead of `keys`.
        for (int64_t r = 0; r < rows; ++r) rowSums[r] = expShifted(s + r * a.keys, a.keys);
        float* out = a.out + row0 * a.ldo + col;
        gemm(false, false, rows, a.headDim, a.keys, 1.0f, s, a.keys, a.v + col, a.ldv, 0.0f, out, a.ldo);
        for (int64_t r = 0; r < rows; ++r) {
            const float inv = rowSums[r] > 0.0f ? 1.0f / rowSums[r] : 0.0f;
            float* o = out + r * a.ldo;
            for (int64_t j = 0; j < a.headDim; ++j) o[j] *= inv;
        }
    }
    });
}

}  // namespace platform::inference
