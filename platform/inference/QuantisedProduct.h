#pragma once
// 8-bit integer products for the engines' linear layers: weights quantised symmetrically per
// output channel (signed bytes with a float scale each), activations quantised per row at run time
// (unsigned bytes with a scale and a zero point each), multiplied u8 x s8 with int32 accumulation on
// oneDNN's VNNI kernels in tiles on the shared ComputePool, and turned back into float32 with the
// bias in each tile's epilogue while the tile is in cache.
//
// With x[r, k] ≈ sx[r] * (qx[r, k] - zx[r]) and W[o, k] ≈ sw[o] * qw[o, k]:
//   (x W^T)[r, o] ≈ sx[r] * sw[o] * (sum_k qx[r, k] qw[o, k] - zx[r] * sum_k qw[o, k]).
//
// The products need AVX-512 VNNI (or later): without it oneDNN's u8 x s8 kernels add pairs of
// products in 16 bits, which saturates. `quantisedProductsAvailable` says whether they can run here.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::inference {

// Symmetric per-output-channel quantisation of W[out, in] (row-major), in double precision:
// scale[o] = max_k |W[o, k]| / 127 (rounded to float), q[o, k] = W[o, k] / scale[o] rounded to the
// nearest integer (ties to even) and held to [-127, 127]. A row of zeros gets scale 0 and zeros.
void quantiseWeightRows(const float* w, int64_t out, int64_t in, int8_t* q, float* scale);

// Per-row quantisation of activations to unsigned bytes over the row's range widened to take in 0,
// [lo, hi] = [min(0, min x), max(0, max x)]: scale = (hi - lo) / 255, zero = round(-lo / scale),
// q = clamp(round(x / scale) + zero, 0, 255), so that 0 is represented exactly. A row of zeros gets
// scale 0, zero point 0 and zeros.
struct QuantisedRows {
    int64_t rows = 0, columns = 0;
    std::vector<uint8_t> values;  // [rows, columns], then rows of zeros up to a multiple of 16
    std::vector<float> scale;     // [rows]
    std::vector<int32_t> zero;    // [rows]
};
// Quantises x[rows, columns] (row stride `ld`) into `out`, reusing its memory. On the shared pool.
void quantiseRows(const float* x, int64_t rows, int64_t columns, int64_t ld, QuantisedRows& out);

// Whether the 8-bit products run on this processor (AVX-512 VNNI or later, as oneDNN sees it, and a
// small product checked against exact integers). Cheap after the first call.
bool quantisedProductsAvailable();
// Why they do not, for a log line; empty when they do.
std::string quantisedProductsUnavailableReason();

// The 8-bit weights of one linear layer W[out, in], held packed for oneDNN's kernels.
class QuantisedMatrix {
public:
    QuantisedMatrix();
    // From quantised rows q[out, in] and their scales (copied). Throws std::runtime_error when the
    // products are not available here.
    QuantisedMatrix(const int8_t* q, const float* scale, int64_t out, int64_t in);
    // Quantises float32 weights W[out, in] with quantiseWeightRows.
    static QuantisedMatrix quantise(const float* w, int64_t out, int64_t in);
    ~QuantisedMatrix();
    QuantisedMatrix(QuantisedMatrix&&) noexcept;
    QuantisedMatrix& operator=(QuantisedMatrix&&) noexcept;

    int64_t outputs() const;
    int64_t inputs() const;
    bool empty() const { return !packed_; }
    // Memory held by the packed weights and their per-channel values.
    size_t bytes() const;

    struct Packed;
    const Packed& packed() const { return *packed_; }

private:
    std::unique_ptr<Packed> packed_;
};

// y[rows, out] = alpha * (x W^T + bias), added to what y holds with `accumulate`; x is the
// quantised rows, bias may be null. Runs on the shared pool.
void quantisedProduct(const QuantisedRows& x, const QuantisedMatrix& w, const float* bias, float* y, float alpha = 1.0f,
                      bool accumulate = false);
// The same from float32 rows x[rows, in], quantised on the way in.
void quantisedLinear(const float* x, int64_t rows, const QuantisedMatrix& w, const float* bias, float* y,
                     float alpha = 1.0f, bool accumulate = false);

}  // namespace platform::inference
