#include "platform/inference/DynamicInt8Linear.h"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"

namespace platform::inference {

namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define INT8_VARIANTS 1
#else
#define INT8_VARIANTS 0
#endif

// Rows of x as unsigned bytes: q = round(x / scale) + 128 with scale = max |x| / 127 (1 for a row of
// zeros), so that q - 128 lies in [-127, 127].
[[gnu::always_inline]] inline void quantiseRowsLoop(const float* x, int64_t in, int64_t first, int64_t end, uint8_t* q,
                                                    float* scales) {
    for (int64_t r = first; r < end; ++r) {
        const float* row = x + r * in;
        // The largest magnitude in 16 lanes: a single running maximum is one long dependency chain
        // that the compiler may not reorder, and it cost more than the quantisation itself.
        float lanes[16] = {};
        int64_t k = 0;
        for (; k + 16 <= in; k += 16)
            for (int j = 0; j < 16; ++j) lanes[j] = std::max(lanes[j], std::fabs(row[k + j]));
        float largest = 0.0f;
        for (; k < in; ++k) largest = std::max(largest, std::fabs(row[k]));
        for (float v : lanes) largest = std::max(largest, v);
        const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
        const float inverse = 1.0f / scale;
        uint8_t* out = q + r * in;
        for (k = 0; k < in; ++k) {
            // Round half to even through the 1.5 * 2^23 trick (no library call, so the loop vectorises);
            // |x| / scale <= 127 keeps the sum exact.
            // A value that is not a number (no comparison holds for it) becomes 0 rather than an
            // integer conversion of NaN, whose result is undefined.
            const float scaled = row[k] * inverse;
            const float v = ((scaled == scaled ? scaled : 0.0f) + 12582912.0f) - 12582912.0f;
            out[k] = static_cast<uint8_t>(static_cast<int32_t>(v) + 128);
        }
        scales[r] = scale;
    }
}

// y = rowScale * weightScale * (sums - zeroPoint) + bias for a tile [rows, columns] of int32 sums,
// through a ReLU when `relu`.
[[gnu::always_inline]] inline void scaleTileLoop(const int32_t* sums, int64_t rows, int64_t columns, const float* rowScale,
                                                 const float* weightScale, const int32_t* zeroPoint, const float* bias,
                                                 float* y, int64_t ldy, bool relu) {
    for (int64_t r = 0; r < rows; ++r) {
        const float s = rowScale[r];
        const int32_t* in = sums + r * columns;
        float* out = y + r * ldy;
        if (relu) {
            for (int64_t c = 0; c < columns; ++c)
                out[c] = std::max(s * weightScale[c] * static_cast<float>(in[c] - zeroPoint[c]) + bias[c], 0.0f);
        } else {
            for (int64_t c = 0; c < columns; ++c)
                out[c] = s * weightScale[c] * static_cast<float>(in[c] - zeroPoint[c]) + bias[c];
        }
    }
}

void quantiseRowsGeneric(const float* x, int64_t in, int64_t first, int64_t end, uint8_t* q, float* scales) {
    quantiseRowsLoop(x, in, first, end, q, scales);
}
void scaleTileGeneric(const int32_t* sums, int64_t rows, int64_t columns, const float* rowScale, const float* weightScale,
                      const int32_t* zeroPoint, const float* bias, float* y, int64_t ldy, bool relu) {
    scaleTileLoop(sums, rows, columns, rowScale, weightScale, zeroPoint, bias, y, ldy, relu);
}
#if INT8_VARIANTS
[[gnu::target("avx512f,avx512bw")]] void quantiseRowsAvx512(const float* x, int64_t in, int64_t first, int64_t end,
                                                            uint8_t* q, float* scales) {
    quantiseRowsLoop(x, in, first, end, q, scales);
}
[[gnu::target("avx2")]] void quantiseRowsAvx2(const float* x, int64_t in, int64_t first, int64_t end, uint8_t* q,
                                              float* scales) {
    quantiseRowsLoop(x, in, first, end, q, scales);
}
[[gnu::target("avx512f")]] void scaleTileAvx512(const int32_t* sums, int64_t rows, int64_t columns, const float* rowScale,
                                                const float* weightScale, const int32_t* zeroPoint, const float* bias,
                                                float* y, int64_t ldy, bool relu) {
    scaleTileLoop(sums, rows, columns, rowScale, weightScale, zeroPoint, bias, y, ldy, relu);
}
[[gnu::target("avx2")]] void scaleTileAvx2(const int32_t* sums, int64_t rows, int64_t columns, const float* rowScale,
                                           const float* weightScale, const int32_t* zeroPoint, const float* bias, float* y,
                                           int64_t ldy, bool relu) {
    scaleTileLoop(sums, rows, columns, rowScale, weightScale, zeroPoint, bias, y, ldy, relu);
}
#endif

using QuantiseRows = void (*)(const float*, int64_t, int64_t, int64_t, uint8_t*, float*);
using ScaleTile = void (*)(const int32_t*, int64_t, int64_t, const float*, const float*, const int32_t*, const float*,
                           float*, int64_t, bool);

// Memory that stays with a thread from call to call, grown as needed and never cleared: the layer
// runs thousands of times per recording, and fresh buffers cost a clearing pass and page faults.
template <typename T>
T* threadScratch(int slot, size_t size) {
    struct Buffer {
        std::unique_ptr<T[]> data;
        size_t size = 0;
    };
    thread_local Buffer buffers[2];
    Buffer& b = buffers[slot];
    if (b.size < size) {
        b.data.reset();
        b.data.reset(new T[size]);
        b.size = size;
    }
    return b.data.get();
}

QuantiseRows quantiseRowsVariant() {
    static const QuantiseRows chosen = [] {
#if INT8_VARIANTS
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512bw")) return static_cast<QuantiseRows>(quantiseRowsAvx512);
        if (__builtin_cpu_supports("avx2")) return static_cast<QuantiseRows>(quantiseRowsAvx2);
#endif
        return static_cast<QuantiseRows>(quantiseRowsGeneric);
    }();
    return chosen;
}

ScaleTile scaleTile() {
    static const ScaleTile chosen = [] {
#if INT8_VARIANTS
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return static_cast<ScaleTile>(scaleTileAvx512);
        if (__builtin_cpu_supports("avx2")) return static_cast<ScaleTile>(scaleTileAvx2);
#endif
        return static_cast<ScaleTile>(scaleTileGeneric);
    }();
    return chosen;
}

}  // namespace

bool DynamicInt8Linear::available() {
    // Without VNNI, oneDNN sums pairs of 8-bit products in 16 bits, which can saturate; its 8-bit
    // products use VNNI from AVX-512 VNNI on (the AVX2 VNNI processors are left to float32).
    static const bool vnni = [] {
        const dnnl_cpu_isa_t isa = dnnl_get_effective_cpu_isa();
        return isa == dnnl_cpu_isa_avx512_core_vnni || isa == dnnl_cpu_isa_avx512_core_bf16 ||
               isa == dnnl_cpu_isa_avx512_core_amx;
    }();
    return vnni;
}

DynamicInt8Linear::DynamicInt8Linear(const float* weight, const float* bias, int64_t out, int64_t in)
    : in_(in), out_(out), weight_(static_cast<size_t>(out * in)), weightScale_(static_cast<size_t>(out)),
      zeroPoint_(static_cast<size_t>(out)), bias_(static_cast<size_t>(out), 0.0f) {
    if (out < 1 || in < 1) throw std::invalid_argument("an 8-bit layer needs inputs and outputs");
    for (int64_t o = 0; o < out; ++o) {
        const float* row = weight + o * in;
        float largest = 0.0f;
        for (int64_t k = 0; k < in; ++k) largest = std::max(largest, std::fabs(row[k]));
        const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
        int32_t sum = 0;
        for (int64_t k = 0; k < in; ++k) {
            // std::clamp passes NaN through; these selects map it to the lower bound instead.
            float v = std::nearbyint(row[k] / scale);
            v = v > -127.0f ? v : -127.0f;
            const auto q = static_cast<int32_t>(v < 127.0f ? v : 127.0f);
            weight_[static_cast<size_t>(o * in + k)] = static_cast<int8_t>(q);
            sum += q;
        }
        weightScale_[static_cast<size_t>(o)] = scale;
        zeroPoint_[static_cast<size_t>(o)] = 128 * sum;
        if (bias) bias_[static_cast<size_t>(o)] = bias[o];
    }
}

void DynamicInt8Linear::run(const float* x, int64_t rows, float* y, bool relu) const {
    if (rows <= 0) return;
    const int64_t K = in_;
    uint8_t* q = threadScratch<uint8_t>(0, static_cast<size_t>(rows * K));
    float* rowScale = threadScratch<float>(1, static_cast<size_t>(rows));
    const QuantiseRows quantise = quantiseRowsVariant();
    parallelFor(rows, rowsPerPiece(K, 65536), [&](int64_t first, int64_t end) { quantise(x, K, first, end, q, rowScale); });
    runQuantised(q, rowScale, rows, y, relu);
}

void DynamicInt8Linear::quantiseRows(const float* x, int64_t rows, int64_t in, uint8_t* q, float* rowScales) {
    quantiseRowsVariant()(x, in, 0, rows, q, rowScales);
}

void DynamicInt8Linear::runQuantised(const uint8_t* q, const float* rowScale, int64_t rows, float* y, bool relu) const {
    if (rows <= 0) return;
    const int64_t K = in_, N = out_;

    // Tiles of whole rows of the output (the kernel packs the weights once per call, so a call should
    // have many rows), about three per thread so that a thread that loses its core holds up little;
    // each is one single-threaded call of oneDNN's kernel. Wide outputs are split in two.
    const int64_t threads = computeThreads();
    const int64_t tileN = N > 1536 ? (N + 1) / 2 : N;
    const int64_t tilesN = (N + tileN - 1) / tileN;
    const int64_t wanted = std::max<int64_t>(1, (rows * tilesN + 3 * threads - 1) / (3 * threads));
    // At most 128 rows, so that a tile of int32 sums stays in the core's cache for its scaling.
    const int64_t tileM = std::min<int64_t>(rows, std::clamp<int64_t>((wanted + 15) / 16 * 16, 64, 128));
    const int64_t tilesM = (rows + tileM - 1) / tileM;
    const ScaleTile scale = scaleTile();
    parallelFor(tilesM * tilesN, 1, [&](int64_t begin, int64_t end) {
        holdBlasToCallingThread();
        int32_t* sums = threadScratch<int32_t>(0, static_cast<size_t>(tileM * tileN));
        const int32_t noOffset = 0;
        for (int64_t t = begin; t < end; ++t) {
            const int64_t m0 = (t % tilesM) * tileM, n0 = (t / tilesM) * tileN;
            const int64_t m = std::min(tileM, rows - m0), n = std::min(tileN, N - n0);
            const dnnl_status_t status =
                dnnl_gemm_u8s8s32('N', 'T', 'F', m, n, K, 1.0f, q + m0 * K, K, 0, weight_.data() + n0 * K, K, 0, 0.0f,
                                  sums, n, &noOffset);
            if (status != dnnl_success)
                throw std::runtime_error("oneDNN's 8-bit product failed (status " + std::to_string(static_cast<int>(status)) + ")");
            scale(sums, m, n, rowScale + m0, weightScale_.data() + n0, zeroPoint_.data() + n0, bias_.data() + n0,
                  y + m0 * N + n0, N, relu);
        }
    });
}

}  // namespace platform::inference
