#include "platform/inference/QuantisedProduct.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"

namespace platform::inference {

namespace {

// The loops below are compiled for AVX-512 as well as for plain x86-64; the products only run on
// processors with AVX-512 VNNI, so there the first is taken.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUANTISED_VARIANTS 1
#define AVX512_LOOP [[gnu::target("avx512f,avx512bw,avx512vl,avx512dq")]]
#else
#define QUANTISED_VARIANTS 0
#define AVX512_LOOP
#endif
#define LOOP_BODY [[gnu::always_inline]] inline

bool hasAvx512() {
#if QUANTISED_VARIANTS
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    }();
    return has;
#else
    return false;
#endif
}

LOOP_BODY void quantiseRowBody(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero) {
    float lo = 0.0f, hi = 0.0f;
#pragma omp simd reduction(min : lo) reduction(max : hi)
    for (int64_t i = 0; i < n; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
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

AVX512_LOOP void quantiseRowAvx512(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero) {
    quantiseRowBody(x, n, q, scale, zero);
}
void quantiseRowGeneric(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero) {
    quantiseRowBody(x, n, q, scale, zero);
}

// One row of a tile back to float32: y = alpha * (sx * sw * (acc - zx * sums) + bias) (+ y). The
// four cases are separate loops, each vectorised without a branch inside.
template <bool accumulate, bool withBias>
LOOP_BODY void dequantiseRowCase(const int32_t* acc, int64_t n, float s, int32_t rowZero, const float* columnScale,
                                 const int32_t* sums, const float* bias, float alpha, float* y) {
    for (int64_t j = 0; j < n; ++j) {
        float v = static_cast<float>(acc[j] - rowZero * sums[j]) * (s * columnScale[j]);
        if constexpr (withBias) v += alpha * bias[j];
        if constexpr (accumulate) y[j] += v;
        else y[j] = v;
    }
}

LOOP_BODY void dequantiseRowBody(const int32_t* acc, int64_t n, float rowScale, int32_t rowZero, const float* columnScale,
                                 const int32_t* sums, const float* bias, float alpha, bool accumulate, float* y) {
    const float s = rowScale * alpha;
    if (accumulate) {
        if (bias) dequantiseRowCase<true, true>(acc, n, s, rowZero, columnScale, sums, bias, alpha, y);
        else dequantiseRowCase<true, false>(acc, n, s, rowZero, columnScale, sums, bias, alpha, y);
    } else {
        if (bias) dequantiseRowCase<false, true>(acc, n, s, rowZero, columnScale, sums, bias, alpha, y);
        else dequantiseRowCase<false, false>(acc, n, s, rowZero, columnScale, sums, bias, alpha, y);
    }
}

AVX512_LOOP void dequantiseRowAvx512(const int32_t* acc, int64_t n, float rowScale, int32_t rowZero,
                                     const float* columnScale, const int32_t* sums, const float* bias, float alpha,
                                     bool accumulate, float* y) {
    dequantiseRowBody(acc, n, rowScale, rowZero, columnScale, sums, bias, alpha, accumulate, y);
}
void dequantiseRowGeneric(const int32_t* acc, int64_t n, float rowScale, int32_t rowZero, const float* columnScale,
                          const int32_t* sums, const float* bias, float alpha, bool accumulate, float* y) {
    dequantiseRowBody(acc, n, rowScale, rowZero, columnScale, sums, bias, alpha, accumulate, y);
}

dnnl::engine& cpuEngine() {
    static auto* engine = new dnnl::engine(dnnl::engine::kind::cpu, 0);
    return *engine;
}

// Rows of the tiles' primitives are multiples of this; a shorter tile is padded in scratch memory.
constexpr int64_t kRowStep = 16;
// The largest row tile, and the rows of the primitive whose weight layout the packed blocks have.
constexpr int64_t kMaxTileRows = 256;

// A matmul primitive for one tile shape: [rows, K] u8 x [K, columns] s8 -> [rows, columns] s32,
// with the weights in oneDNN's own layout for it.
struct TilePrimitive {
    dnnl::matmul primitive;
    dnnl::memory::desc source, weights, destination;
    size_t scratchpadBytes = 0;
};

class PrimitiveCache {
public:
    const TilePrimitive& get(int64_t rows, int64_t columns, int64_t depth) {
        std::lock_guard lock(mutex_);
        auto key = std::make_tuple(rows, columns, depth);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        using dt = dnnl::memory::data_type;
        using tag = dnnl::memory::format_tag;
        dnnl::memory::desc source({rows, depth}, dt::u8, tag::ab);
        dnnl::memory::desc weights({depth, columns}, dt::s8, tag::any);
        dnnl::memory::desc destination({rows, columns}, dt::s32, tag::ab);
        dnnl::primitive_attr attributes;
        // Each tile passes its thread's own scratch memory: the primitives run on many threads at once.
        attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(source, weights, destination), attributes, cpuEngine());
        TilePrimitive p{dnnl::matmul(pd), pd.src_desc(), pd.weights_desc(), pd.dst_desc(), pd.scratchpad_desc().get_size()};
        return cache_.emplace(key, std::move(p)).first->second;
    }

private:
    std::mutex mutex_;
    std::map<std::tuple<int64_t, int64_t, int64_t>, TilePrimitive> cache_;  // never shrinks: entries are referenced
};

PrimitiveCache& primitives() {
    static auto* cache = new PrimitiveCache;  // outlives every static user
    return *cache;
}

// Scratch memory of one thread: the int32 tile, padded source rows and oneDNN's scratchpad.
struct TileScratch {
    std::vector<int32_t> accumulators;
    std::vector<uint8_t> paddedSource;
    std::vector<uint8_t> scratchpad;
    std::unique_ptr<dnnl::stream> stream;
};

TileScratch& tileScratch() {
    thread_local TileScratch scratch;
    if (!scratch.stream) scratch.stream = std::make_unique<dnnl::stream>(cpuEngine());
    return scratch;
}

int64_t roundUp(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

std::string checkProducts();

// Set on the thread that runs the check while it runs, which builds a matrix before there is an answer.
thread_local bool selfTesting = false;

struct Availability {
    bool available = false;
    std::string reason;
};

const Availability& availability() {
    static const Availability a = [] {
        Availability r;
        holdBlasToCallingThread();
        const dnnl_cpu_isa_t isa = dnnl_get_effective_cpu_isa();
        if ((static_cast<unsigned>(isa) & dnnl_cpu_isa_avx512_core_vnni) != dnnl_cpu_isa_avx512_core_vnni) {
            r.reason = "the processor lacks the AVX-512 VNNI instructions that 8-bit products need";
            return r;
        }
        selfTesting = true;
        try {
            r.reason = checkProducts();
        } catch (const std::exception& e) {
            r.reason = std::string("oneDNN's 8-bit product failed: ") + e.what();
        }
        selfTesting = false;
        r.available = r.reason.empty();
        return r;
    }();
    return a;
}

}  // namespace

struct QuantisedMatrix::Packed {
    int64_t out = 0, in = 0;
    int64_t blockColumns = 0;          // columns of every block but maybe the last
    std::vector<float> scale;          // [out]
    std::vector<int32_t> sums;         // [out]: sum over k of q[o, k]
    std::vector<dnnl::memory> blocks;  // per block of columns, in the layout of its reference primitive
    std::vector<dnnl::memory::desc> layouts;
    size_t bytes = 0;
};

// --- Quantisers ------------------------------------------------------------------------------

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

void quantiseRows(const float* x, int64_t rows, int64_t columns, int64_t ld, QuantisedRows& out) {
    out.rows = rows;
    out.columns = columns;
    // Rows of zeros up to the next multiple of the tiles' row step: a last tile of fewer rows reads
    // them in place rather than from a padded copy.
    const int64_t padded = roundUp(rows, kRowStep);
    out.values.resize(static_cast<size_t>(padded * columns));
    std::fill(out.values.begin() + rows * columns, out.values.end(), uint8_t{0});
    out.scale.resize(static_cast<size_t>(rows));
    out.zero.resize(static_cast<size_t>(rows));
    auto row = hasAvx512() ? quantiseRowAvx512 : quantiseRowGeneric;
    uint8_t* q = out.values.data();
    float* scale = out.scale.data();
    int32_t* zero = out.zero.data();
    parallelFor(rows, rowsPerPiece(columns, 32768), [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) row(x + r * ld, columns, q + r * columns, scale + r, zero + r);
    });
}

// --- Availability ----------------------------------------------------------------------------

namespace {

// An exact product of small odd sizes with the extremes that a 16-bit pair sum would saturate on
// (255 x 127 twice), against plain integer arithmetic.
std::string checkProducts() {
    const int64_t M = 37, N = 29, K = 53;
    std::vector<int8_t> w(static_cast<size_t>(N * K));
    std::vector<float> ones(static_cast<size_t>(N), 1.0f);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(i % 7 == 0 ? 127 : static_cast<int>(i * 11 % 255) - 127);
    std::vector<float> x(static_cast<size_t>(M * K));
    for (size_t i = 0; i < x.size(); ++i) x[i] = i % 5 == 0 ? 255.0f : static_cast<float>(i * 13 % 256);
    // Rows of 0 ... 255 with 0 in them quantise with scale 1 and zero point 0: the bytes are the values.
    for (int64_t r = 0; r < M; ++r) {
        x[static_cast<size_t>(r * K)] = 0.0f;
        x[static_cast<size_t>(r * K + 1)] = 255.0f;
    }
    const QuantisedMatrix matrix(w.data(), ones.data(), N, K);
    std::vector<float> y(static_cast<size_t>(M * N));
    quantisedLinear(x.data(), M, matrix, nullptr, y.data());
    for (int64_t r = 0; r < M; ++r) {
        for (int64_t o = 0; o < N; ++o) {
            int64_t want = 0;
            for (int64_t k = 0; k < K; ++k) want += static_cast<int64_t>(x[r * K + k]) * w[o * K + k];
            if (static_cast<double>(y[r * N + o]) != static_cast<double>(want)) {
                return "oneDNN's 8-bit product gave " + std::to_string(y[r * N + o]) + " instead of " +
                       std::to_string(want);
            }
        }
    }
    return {};
}

// Packs blocks without checking availability (the check itself packs one).
void pack(QuantisedMatrix::Packed& p, const int8_t* q) {
    const int64_t out = p.out, in = p.in;
    // Wide blocks pack fewer times per product; deep ones must still leave room in the core's cache.
    p.blockColumns = std::min<int64_t>(out, in > 2048 ? 128 : 256);
    dnnl::stream stream(cpuEngine());
    for (int64_t o0 = 0; o0 < out; o0 += p.blockColumns) {
        const int64_t columns = std::min(p.blockColumns, out - o0);
        const TilePrimitive& reference = primitives().get(kMaxTileRows, columns, in);
        // The block as [in, columns] with q's rows as its columns.
        dnnl::memory::desc plain({in, columns}, dnnl::memory::data_type::s8, dnnl::memory::dims{1, in});
        dnnl::memory source(plain, cpuEngine(), const_cast<int8_t*>(q + o0 * in));
        dnnl::memory packed(reference.weights, cpuEngine());
        dnnl::reorder(source, packed).execute(stream, source, packed);
        p.bytes += reference.weights.get_size();
        p.blocks.push_back(std::move(packed));
        p.layouts.push_back(reference.weights);
    }
    stream.wait();
}

}  // namespace

bool quantisedProductsAvailable() { return availability().available; }

std::string quantisedProductsUnavailableReason() { return availability().reason; }

// --- Matrices --------------------------------------------------------------------------------

QuantisedMatrix::QuantisedMatrix() = default;
QuantisedMatrix::~QuantisedMatrix() = default;
QuantisedMatrix::QuantisedMatrix(QuantisedMatrix&&) noexcept = default;
QuantisedMatrix& QuantisedMatrix::operator=(QuantisedMatrix&&) noexcept = default;

QuantisedMatrix::QuantisedMatrix(const int8_t* q, const float* scale, int64_t out, int64_t in)
    : packed_(std::make_unique<Packed>()) {
    if (out <= 0 || in <= 0) throw std::invalid_argument("An 8-bit matrix needs at least one row and column");
    if (!selfTesting && !quantisedProductsAvailable())
        throw std::runtime_error("8-bit products cannot run here: " + quantisedProductsUnavailableReason());
    Packed& p = *packed_;
    p.out = out;
    p.in = in;
    p.scale.assign(scale, scale + out);
    p.sums.resize(static_cast<size_t>(out));
    for (int64_t o = 0; o < out; ++o) {
        int32_t s = 0;
        for (int64_t k = 0; k < in; ++k) s += q[o * in + k];
        p.sums[static_cast<size_t>(o)] = s;
    }
    holdBlasToCallingThread();
    pack(p, q);
    p.bytes += sizeof(float) * p.scale.size() + sizeof(int32_t) * p.sums.size();
}

QuantisedMatrix QuantisedMatrix::quantise(const float* w, int64_t out, int64_t in) {
    std::vector<int8_t> q(static_cast<size_t>(out * in));
    std::vector<float> scale(static_cast<size_t>(out));
    quantiseWeightRows(w, out, in, q.data(), scale.data());
    return QuantisedMatrix(q.data(), scale.data(), out, in);
}

int64_t QuantisedMatrix::outputs() const { return packed_ ? packed_->out : 0; }
int64_t QuantisedMatrix::inputs() const { return packed_ ? packed_->in : 0; }
size_t QuantisedMatrix::bytes() const { return packed_ ? packed_->bytes : 0; }

// --- Products --------------------------------------------------------------------------------

namespace {

// The primitive that runs `rows` rows of a block whose weights have `layout`: the rows rounded up
// to the row step, or more where oneDNN lays the weights out differently for few rows.
const TilePrimitive& tilePrimitive(int64_t rows, int64_t columns, int64_t depth, const dnnl::memory::desc& layout) {
    for (int64_t r = roundUp(rows, kRowStep); r < kMaxTileRows; r += kRowStep) {
        const TilePrimitive& p = primitives().get(r, columns, depth);
        if (p.weights == layout) return p;
    }
    return primitives().get(kMaxTileRows, columns, depth);
}

// Row tiles for `rows` rows and `blocks` blocks of columns on `threads` threads: equal tiles of at
// most kMaxTileRows rows, as few as give every thread at least two tiles (a thread that loses its
// core then holds up no more than half its share), on the row step.
int64_t chooseTileRows(int64_t rows, int64_t blocks, int threads) {
    int64_t splits = (rows + kMaxTileRows - 1) / kMaxTileRows;
    while (splits * blocks < 2 * threads) {
        const int64_t tile = roundUp((rows + splits) / (splits + 1), kRowStep);
        if (tile < 4 * kRowStep || tile >= roundUp((rows + splits - 1) / splits, kRowStep)) break;
        ++splits;
    }
    return std::min(roundUp((rows + splits - 1) / splits, kRowStep), kMaxTileRows);
}

}  // namespace

void quantisedProduct(const QuantisedRows& x, const QuantisedMatrix& w, const float* bias, float* y, float alpha,
                      bool accumulate) {
    if (w.empty()) throw std::invalid_argument("An empty 8-bit matrix");
    const QuantisedMatrix::Packed& p = w.packed();
    if (x.columns != p.in) {
        throw std::invalid_argument("8-bit product of " + std::to_string(x.columns) + " columns with a matrix of " +
                                    std::to_string(p.in) + " inputs");
    }
    const int64_t M = x.rows, N = p.out, K = p.in;
    if (M <= 0) return;
    const int64_t blocks = static_cast<int64_t>(p.blocks.size());
    const int64_t tileRows = chooseTileRows(M, blocks, computeThreads());
    const int64_t tilesM = (M + tileRows - 1) / tileRows;
    auto dequantiseRow = hasAvx512() ? dequantiseRowAvx512 : dequantiseRowGeneric;
    // The primitives of the tiles: whole and last rows, whole and last block of columns.
    const int64_t lastRows = M - (tilesM - 1) * tileRows, lastColumns = N - (blocks - 1) * p.blockColumns;
    const TilePrimitive* shapes[2][2];
    for (int last = 0; last < 2; ++last) {
        for (int lastBlock = 0; lastBlock < 2; ++lastBlock) {
            shapes[last][lastBlock] = &tilePrimitive(last ? lastRows : tileRows, lastBlock ? lastColumns : p.blockColumns,
                                                     K, p.layouts[static_cast<size_t>(lastBlock ? blocks - 1 : 0)]);
        }
    }
    ComputePool::shared().parallelFor(tilesM * blocks, 1, [&](int64_t begin, int64_t end) {
        holdBlasToCallingThread();
        TileScratch& scratch = tileScratch();
        for (int64_t t = begin; t < end; ++t) {
            const int64_t m0 = (t % tilesM) * tileRows, block = t / tilesM;
            const int64_t rows = std::min(tileRows, M - m0);
            const int64_t n0 = block * p.blockColumns, columns = std::min(p.blockColumns, N - n0);
            const TilePrimitive& prim = *shapes[m0 + rows == M][block == blocks - 1];
            const int64_t primRows = prim.source.dims()[0];
            const uint8_t* source = x.values.data() + m0 * K;
            if ((m0 + primRows) * K > static_cast<int64_t>(x.values.size())) {
                // A short last tile that oneDNN runs with more rows than the quantised rows' padding
                // holds: its rows in a padded copy. The rows past the tile's are zeros; their results
                // are not read.
                scratch.paddedSource.assign(static_cast<size_t>(primRows * K), 0);
                std::memcpy(scratch.paddedSource.data(), source, static_cast<size_t>(rows * K));
                source = scratch.paddedSource.data();
            }
            if (scratch.accumulators.size() < static_cast<size_t>(primRows * columns))
                scratch.accumulators.resize(static_cast<size_t>(primRows * columns));
            if (scratch.scratchpad.size() < prim.scratchpadBytes) scratch.scratchpad.resize(prim.scratchpadBytes);
            dnnl::memory src(prim.source, cpuEngine(), const_cast<uint8_t*>(source));
            dnnl::memory dst(prim.destination, cpuEngine(), scratch.accumulators.data());
            dnnl::memory pad(dnnl::memory::desc({static_cast<int64_t>(prim.scratchpadBytes)}, dnnl::memory::data_type::u8,
                                                dnnl::memory::format_tag::a),
                             cpuEngine(), scratch.scratchpad.data());
            prim.primitive.execute(*scratch.stream, {{DNNL_ARG_SRC, src},
                                                     {DNNL_ARG_WEIGHTS, p.blocks[static_cast<size_t>(block)]},
                                                     {DNNL_ARG_DST, dst},
                                                     {DNNL_ARG_SCRATCHPAD, pad}});
            scratch.stream->wait();
            for (int64_t r = 0; r < rows; ++r) {
                const size_t row = static_cast<size_t>(m0 + r);
                dequantiseRow(scratch.accumulators.data() + r * columns, columns, x.scale[row], x.zero[row],
                              p.scale.data() + n0, p.sums.data() + n0, bias ? bias + n0 : nullptr, alpha, accumulate,
                              y + (m0 + r) * N + n0);
            }
        }
    });
}

void quantisedLinear(const float* x, int64_t rows, const QuantisedMatrix& w, const float* bias, float* y, float alpha,
                     bool accumulate) {
    thread_local QuantisedRows quantised;
    quantiseRows(x, rows, w.inputs(), w.inputs(), quantised);
    quantisedProduct(quantised, w, bias, y, alpha, accumulate);
}

}  // namespace platform::inference
