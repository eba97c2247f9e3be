// The low-precision products' operands: weights quantised per output channel, activations quantised
// per row or rounded to bfloat16 (see QuantisedProduct.h).
#include "platform/inference/QuantisedProduct.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/InstructionSets.h"

namespace platform::inference {

namespace {

// The loops below run as compiled for the processor's instruction set (Dispatch).
#define LOOP_BODY ISA_LOOP_BODY

LOOP_BODY void quantiseRowAsymmetric(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero) {
    float lo = 0.0f, hi = 0.0f;
    // Written as selects: through std::min and std::max's references the loop stays scalar. A NaN
    // fails both comparisons and is passed over, as it is by std::min and std::max.
#pragma omp simd reduction(min : lo) reduction(max : hi)
    for (int64_t i = 0; i < n; ++i) {
        lo = x[i] < lo ? x[i] : lo;
        hi = x[i] > hi ? x[i] : hi;
    }
    const float range = hi - lo;
    if (!(range > 0.0f) || !std::isfinite(range)) {
        std::memset(q, 0, static_cast<size_t>(n));
        *scale = 0.0f;
        *zero = 0;
        return;
    }
    const float inv = 255.0f / range;
    const int32_t z = std::min(255, std::max(0, static_cast<int32_t>(std::nearbyint(-lo * inv))));
    for (int64_t i = 0; i < n; ++i) {
        // NaN passes the minimum and maximum above unseen; it quantises to the lowest level
        // instead of being converted to an integer (undefined).
        float scaled = std::nearbyint(x[i] * inv);
        scaled = scaled > -256.0f ? scaled : -256.0f;
        scaled = scaled < 256.0f ? scaled : 256.0f;
        const int32_t v = static_cast<int32_t>(scaled) + z;
        q[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    *scale = range / 255.0f;
    *zero = z;
}

LOOP_BODY void quantiseRowSymmetric(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero) {
    float largest = 0.0f;
#pragma omp simd reduction(max : largest)
    for (int64_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(x[i]));
    *zero = 128;
    if (!(largest > 0.0f) || !std::isfinite(largest)) {
        std::memset(q, 128, static_cast<size_t>(n));
        *scale = 0.0f;
        return;
    }
    const float inv = 127.0f / largest;
    for (int64_t i = 0; i < n; ++i) {
        // Round half to even through the 1.5 * 2^23 trick (no library call, so the loop vectorises);
        // |x| * inv <= 127 keeps the sum exact. A value that is not a number (no comparison holds
        // for it) becomes 0 rather than an integer conversion of NaN, whose result is undefined.
        const float scaled = x[i] * inv;
        const float v = ((scaled == scaled ? scaled : 0.0f) + 12582912.0f) - 12582912.0f;
        q[i] = static_cast<uint8_t>(static_cast<int32_t>(v) + 128);
    }
    *scale = largest / 127.0f;
}

LOOP_BODY void quantiseRowBody(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero, RowScheme scheme) {
    if (scheme == RowScheme::symmetric) quantiseRowSymmetric(x, n, q, scale, zero);
    else quantiseRowAsymmetric(x, n, q, scale, zero);
}

// Float32 to bfloat16, to nearest with ties to even (a NaN stays a NaN).
LOOP_BODY void roundRowBody(const float* x, int64_t n, uint16_t* out) {
    for (int64_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        const uint32_t rounded = (bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16;
        const bool nan = (bits & 0x7fffffffu) > 0x7f800000u;
        out[i] = static_cast<uint16_t>(nan ? (bits >> 16) | 0x40u : rounded);
    }
}

int64_t roundUp(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

}  // namespace

void quantiseWeightRows(const float* w, int64_t out, int64_t in, int8_t* q, float* scale) {
    parallelFor(out, rowsPerPiece(in, 65536), [&](int64_t first, int64_t last) {
        for (int64_t o = first; o < last; ++o) {
            const float* row = w + o * in;
            int8_t* qr = q + o * in;
            double maxAbs = 0;
            for (int64_t k = 0; k < in; ++k) maxAbs = std::max(maxAbs, std::fabs(static_cast<double>(row[k])));
            const float s = static_cast<float>(maxAbs / 127.0);
            scale[o] = s;
            if (!(s > 0.0f)) {
                std::memset(qr, 0, static_cast<size_t>(in));
                scale[o] = 0.0f;
                continue;
            }
            for (int64_t k = 0; k < in; ++k) {
                const double v = std::nearbyint(static_cast<double>(row[k]) / static_cast<double>(s));
                qr[k] = static_cast<int8_t>(std::min(127.0, std::max(-127.0, v)));
            }
        }
    });
}

void QuantisedRows::resize(int64_t count, int64_t width) {
    rows = count;
    columns = width;
    // Rows of zeros up to the next multiple of the tiles' row step: a last tile of fewer rows reads
    // them in place rather than from a padded copy.
    const int64_t padded = roundUp(rows, kProductRowStep);
    values.resize(static_cast<size_t>(padded * columns));
    std::fill(values.begin() + rows * columns, values.end(), uint8_t{0});
    scale.resize(static_cast<size_t>(rows));
    zero.resize(static_cast<size_t>(rows));
}

void quantiseRowRange(const float* x, int64_t count, QuantisedRows& out, int64_t first, RowScheme scheme) {
    const auto row = Dispatch<quantiseRowBody>::run;
    const int64_t columns = out.columns;
    for (int64_t r = 0; r < count; ++r) {
        const int64_t at = first + r;
        row(x + r * columns, columns, out.values.data() + at * columns, out.scale.data() + at, out.zero.data() + at, scheme);
    }
}

void quantiseRows(const float* x, int64_t rows, int64_t columns, int64_t ld, QuantisedRows& out, RowScheme scheme) {
    out.resize(rows, columns);
    const auto row = Dispatch<quantiseRowBody>::run;
    uint8_t* q = out.values.data();
    float* scale = out.scale.data();
    int32_t* zero = out.zero.data();
    parallelFor(rows, rowsPerPiece(columns, 32768), [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) row(x + r * ld, columns, q + r * columns, scale + r, zero + r, scheme);
    });
}

void Bf16Rows::resize(int64_t count, int64_t width) {
    rows = count;
    columns = width;
    values.resize(static_cast<size_t>(roundUp(rows, kProductRowStep) * columns));
    std::fill(values.begin() + rows * columns, values.end(), uint16_t{0});
}

void roundRowRange(const float* x, int64_t count, Bf16Rows& out, int64_t first) {
    const int64_t n = count * out.columns;
    Dispatch<roundRowBody>::run(x, n, out.values.data() + first * out.columns);
}

}  // namespace platform::inference
