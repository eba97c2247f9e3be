#pragma once
// The engines' low-precision products, in one place for the speech model and the speaker embedder:
//
// - 8-bit integers: weights quantised symmetrically per output channel (signed bytes with a float
//   scale each), activations quantised per row at run time (unsigned bytes with a scale and a zero
//   point each), multiplied u8 x s8 with int32 accumulation on oneDNN's VNNI kernels.
//   With x[r, k] ≈ sx[r] * (qx[r, k] - zx[r]) and W[o, k] ≈ sw[o] * qw[o, k]:
//     (x W^T)[r, o] ≈ sx[r] * sw[o] * (sum_k qx[r, k] qw[o, k] - zx[r] * sum_k qw[o, k]).
// - bfloat16: weights and activations rounded to bfloat16 (float32's range, 8 bits of mantissa, so
//   each value keeps its own relative precision whatever its row's other values), products summed in
//   float32 on oneDNN's AVX-512 BF16 kernels.
//
// Both run in tiles on the shared ComputePool with the weights packed once in oneDNN's layout, and
// both turn each tile back into float32 with the bias (and a ReLU where asked) while it is in cache.
//
// The 8-bit products need AVX-512 VNNI (or later): without it oneDNN's u8 x s8 kernels add pairs of
// products in 16 bits, which saturates. bfloat16 products need AVX-512 BF16 (oneDNN emulates them
// elsewhere, slower than float32). Each kind is self-tested once on a small exact product; whether it
// runs here is decided there and nowhere else (`lowPrecisionAvailable`).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::inference {

// Symmetric per-output-channel quantisation of W[out, in] (row-major), in double precision:
// scale[o] = max_k |W[o, k]| / 127 (rounded to float), q[o, k] = W[o, k] / scale[o] rounded to the
// nearest integer (ties to even) and held to [-127, 127]. A row of zeros gets scale 0 and zeros.
void quantiseWeightRows(const float* w, int64_t out, int64_t in, int8_t* q, float* scale);

// How activations are quantised per row to unsigned bytes, with q ≈ x / scale + zero:
// - asymmetric: over the row's range widened to take in 0, [lo, hi] = [min(0, min x), max(0, max x)]:
//   scale = (hi - lo) / 255, zero = round(-lo / scale), q = clamp(round(x / scale) + zero, 0, 255),
//   so that 0 is represented exactly. A row of zeros gets scale 0, zero point 0 and zeros.
// - symmetric: scale = max |x| / 127, zero = 128, q = round(x / scale) + 128 (1 ... 255). A row of
//   zeros gets scale 0 and 128s. Half the bytes of the asymmetric scheme on a row of one sign.
// Rounding is to the nearest integer, ties to even.
enum class RowScheme { asymmetric, symmetric };

// The rows of an operand are followed by rows of zeros up to a multiple of this: a product's last
// tile of fewer rows reads them in place rather than from a padded copy.
inline constexpr int64_t kProductRowStep = 16;

struct QuantisedRows {
    int64_t rows = 0, columns = 0;
    std::vector<uint8_t> values;  // [rows, columns], then rows of zeros up to a multiple of 16
    std::vector<float> scale;     // [rows]
    std::vector<int32_t> zero;    // [rows]
    // Sizes the rows for `rows` x `columns` (the padding rows zero), keeping the memory.
    void resize(int64_t rows, int64_t columns);
};
// Quantises x[rows, columns] (row stride `ld`) into `out`, reusing its memory. On the shared pool.
void quantiseRows(const float* x, int64_t rows, int64_t columns, int64_t ld, QuantisedRows& out,
                  RowScheme scheme = RowScheme::asymmetric);
// Quantises x[count, out.columns] (row stride out.columns) into rows [first, first + count) of `out`
// (sized by resize), on the calling thread: for a producer that quantises rows while they are in cache.
void quantiseRowRange(const float* x, int64_t count, QuantisedRows& out, int64_t first, RowScheme scheme);

// Activations rounded to bfloat16 (to nearest, ties to even), for the bfloat16 products.
struct Bf16Rows {
    int64_t rows = 0, columns = 0;
    std::vector<uint16_t> values;  // [rows, columns], then rows of zeros up to a multiple of 16
    void resize(int64_t rows, int64_t columns);
};
// Rounds x[count, out.columns] into rows [first, first + count) of `out`, on the calling thread.
void roundRowRange(const float* x, int64_t count, Bf16Rows& out, int64_t first);

enum class LowPrecision { int8, bfloat16 };
const char* lowPrecisionName(LowPrecision kind);

// Whether products of `kind` run on this processor: the instructions, as oneDNN sees them, and a
// small product checked against exact arithmetic. Cheap after the first call.
bool lowPrecisionAvailable(LowPrecision kind);
// Why they do not, for a log line; empty when they do.
std::string lowPrecisionUnavailableReason(LowPrecision kind);
// The 8-bit ones, as the speech model asks.
inline bool quantisedProductsAvailable() { return lowPrecisionAvailable(LowPrecision::int8); }
inline std::string quantisedProductsUnavailableReason() { return lowPrecisionUnavailableReason(LowPrecision::int8); }

// The 8-bit or bfloat16 weights of one linear layer W[out, in], held packed for oneDNN's kernels.
class QuantisedMatrix {
public:
    QuantisedMatrix();
    // From quantised rows q[out, in] and their scales (copied). Throws std::runtime_error when the
    // products are not available here.
    QuantisedMatrix(const int8_t* q, const float* scale, int64_t out, int64_t in);
    // Quantises float32 weights W[out, in] with quantiseWeightRows.
    static QuantisedMatrix quantise(const float* w, int64_t out, int64_t in);
    // Float32 weights W[out, in] rounded to bfloat16. Throws std::runtime_error when bfloat16
    // products are not available here.
    static QuantisedMatrix bfloat16(const float* w, int64_t out, int64_t in);
    LowPrecision kind() const;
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

// What becomes of a product's float32 result v = x W^T + bias before it is stored:
// y = alpha * v, or y += alpha * v with `accumulate`, through max(., 0) with `relu` (not with accumulate).
struct Epilogue {
    float alpha = 1.0f;
    bool accumulate = false;
    bool relu = false;
};

// y[rows, out] = alpha * (x W^T + bias), added to what y holds with `accumulate`; x is the
// quantised rows, bias may be null. Runs on the shared pool.
void quantisedProduct(const QuantisedRows& x, const QuantisedMatrix& w, const float* bias, float* y, float alpha = 1.0f,
                      bool accumulate = false);
void quantisedProduct(const QuantisedRows& x, const QuantisedMatrix& w, const float* bias, float* y, Epilogue epilogue);
// The same for bfloat16 rows and a bfloat16 matrix.
void bf16Product(const Bf16Rows& x, const QuantisedMatrix& w, const float* bias, float* y, Epilogue epilogue = {});
// The same from float32 rows x[rows, in], quantised on the way in.
void quantisedLinear(const float* x, int64_t rows, const QuantisedMatrix& w, const float* bias, float* y,
                     float alpha = 1.0f, bool accumulate = false);

// A linear layer y = x W^T + bias in one low-precision form, for an engine that picks the form at
// load: 8-bit with either row scheme, or bfloat16.
class LowPrecisionLinear {
public:
    struct Form {
        LowPrecision kind = LowPrecision::bfloat16;
        RowScheme rows = RowScheme::asymmetric;  // for 8 bits
    };
    LowPrecisionLinear() = default;
    // weight [out, in] row-major; bias [out] or null. Throws std::runtime_error when the form's
    // products are not available here.
    LowPrecisionLinear(const float* weight, const float* bias, int64_t out, int64_t in, Form form);

    bool empty() const { return matrix_.empty(); }
    int64_t in() const { return matrix_.inputs(); }
    int64_t out() const { return matrix_.outputs(); }
    Form form() const { return form_; }

    // Rows in this layer's input form, for a producer that fills them a few at a time while they are in
    // cache (prepare, then encode from any threads into disjoint rows, then runPrepared).
    struct Rows {
        QuantisedRows int8;
        Bf16Rows bf16;
    };
    void prepare(Rows& rows, int64_t count) const;
    void encode(const float* x, int64_t count, Rows& rows, int64_t first) const;
    void runPrepared(const Rows& rows, float* y, bool relu = false) const;

    // y[rows, out] from float32 x[rows, in], on the shared pool (the rows' memory is the thread's own
    // and kept for the next call).
    void run(const float* x, int64_t rows, float* y, bool relu = false) const;

private:
    Form form_;
    QuantisedMatrix matrix_;
    std::vector<float> bias_;
};

}  // namespace platform::inference
