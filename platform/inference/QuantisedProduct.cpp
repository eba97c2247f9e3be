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
#include "platform/inference/InstructionSets.h"

namespace platform::inference {

namespace {

// The loops below run as compiled for the processor's instruction set (Dispatch).
#define LOOP_BODY ISA_LOOP_BODY

// One row of a tile back to float32: v = alpha * (sx * sw * (acc - zx * sums) + bias), then y = v,
// y += v or y = max(v, 0). Each case is a loop of its own, vectorised without a branch inside.
// With a bias, v is one fused multiply-add, fma(acc - zx * sums, sx * alpha * sw, alpha * bias), in every
// column and every instruction set: left to the compiler's contraction, a variant's last columns can
// come out of a narrower loop that multiplies and adds apart (two roundings), and plain x86-64 has no
// fused instruction at all.
enum class Store { assign, add, relu };

template <Store store, bool withBias>
LOOP_BODY void dequantiseRowCase(const int32_t* acc, int64_t n, float s, int32_t rowZero, const float* columnScale,
                                 const int32_t* sums, const float* bias, float alpha, float* y) {
    for (int64_t j = 0; j < n; ++j) {
        const float integral = static_cast<float>(acc[j] - rowZero * sums[j]);
        float v;
        if constexpr (withBias) v = std::fma(integral, s * columnScale[j], alpha * bias[j]);
        else v = integral * (s * columnScale[j]);
        if constexpr (store == Store::add) y[j] += v;
        else if constexpr (store == Store::relu) y[j] = std::max(v, 0.0f);
        else y[j] = v;
    }
}

template <Store store>
LOOP_BODY void dequantiseRowStore(const int32_t* acc, int64_t n, float s, int32_t rowZero, const float* columnScale,
                                  const int32_t* sums, const float* bias, float alpha, float* y) {
    if (bias) dequantiseRowCase<store, true>(acc, n, s, rowZero, columnScale, sums, bias, alpha, y);
    else dequantiseRowCase<store, false>(acc, n, s, rowZero, columnScale, sums, bias, alpha, y);
}

Store storeOf(const Epilogue& e) { return e.accumulate ? Store::add : e.relu ? Store::relu : Store::assign; }

LOOP_BODY void dequantiseRowBody(const int32_t* acc, int64_t n, float rowScale, int32_t rowZero, const float* columnScale,
                                 const int32_t* sums, const float* bias, float alpha, Store store, float* y) {
    const float s = rowScale * alpha;
    switch (store) {
        case Store::assign: dequantiseRowStore<Store::assign>(acc, n, s, rowZero, columnScale, sums, bias, alpha, y); break;
        case Store::add: dequantiseRowStore<Store::add>(acc, n, s, rowZero, columnScale, sums, bias, alpha, y); break;
        case Store::relu: dequantiseRowStore<Store::relu>(acc, n, s, rowZero, columnScale, sums, bias, alpha, y); break;
    }
}

// One row of a float32 tile of a bfloat16 product: v = alpha * (acc + bias), stored as above.
template <Store store, bool withBias>
LOOP_BODY void finishRowCase(const float* acc, int64_t n, const float* bias, float alpha, float* y) {
    for (int64_t j = 0; j < n; ++j) {
        float v = acc[j];
        if constexpr (withBias) v += bias[j];
        v *= alpha;
        if constexpr (store == Store::add) y[j] += v;
        else if constexpr (store == Store::relu) y[j] = std::max(v, 0.0f);
        else y[j] = v;
    }
}

template <Store store>
LOOP_BODY void finishRowStore(const float* acc, int64_t n, const float* bias, float alpha, float* y) {
    if (bias) finishRowCase<store, true>(acc, n, bias, alpha, y);
    else finishRowCase<store, false>(acc, n, bias, alpha, y);
}

LOOP_BODY void finishRowBody(const float* acc, int64_t n, const float* bias, float alpha, Store store, float* y) {
    switch (store) {
        case Store::assign: finishRowStore<Store::assign>(acc, n, bias, alpha, y); break;
        case Store::add: finishRowStore<Store::add>(acc, n, bias, alpha, y); break;
        case Store::relu: finishRowStore<Store::relu>(acc, n, bias, alpha, y); break;
    }
}
dnnl::engine& cpuEngine() {
    static auto* engine = new dnnl::engine(dnnl::engine::kind::cpu, 0);
    return *engine;
}

// Rows of the tiles' primitives are multiples of this; a shorter tile is padded in scratch memory.
constexpr int64_t kRowStep = kProductRowStep;
// The largest row tile, and the rows of the primitive whose weight layout the packed blocks have.
constexpr int64_t kMaxTileRows = 256;

// A matmul primitive for one tile shape: [rows, K] x [K, columns] -> [rows, columns], u8 x s8 -> s32
// or bf16 x bf16 -> f32, with the weights in oneDNN's own layout for it.
struct TilePrimitive {
    dnnl::matmul primitive;
    dnnl::memory::desc source, weights, destination;
    size_t scratchpadBytes = 0;
};

class PrimitiveCache {
public:
    const TilePrimitive& get(LowPrecision kind, int64_t rows, int64_t columns, int64_t depth) {
        std::lock_guard lock(mutex_);
        auto key = std::make_tuple(static_cast<int>(kind), rows, columns, depth);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        using dt = dnnl::memory::data_type;
        using tag = dnnl::memory::format_tag;
        const bool bf16 = kind == LowPrecision::bfloat16;
        dnnl::memory::desc source({rows, depth}, bf16 ? dt::bf16 : dt::u8, tag::ab);
        dnnl::memory::desc weights({depth, columns}, bf16 ? dt::bf16 : dt::s8, tag::any);
        dnnl::memory::desc destination({rows, columns}, bf16 ? dt::f32 : dt::s32, tag::ab);
        dnnl::primitive_attr attributes;
        // Each tile passes its thread's own scratch memory: the primitives run on many threads at once.
        attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(source, weights, destination), attributes, cpuEngine());
        TilePrimitive p{dnnl::matmul(pd), pd.src_desc(), pd.weights_desc(), pd.dst_desc(), pd.scratchpad_desc().get_size()};
        return cache_.emplace(key, std::move(p)).first->second;
    }

private:
    std::mutex mutex_;
    // Never shrinks: entries are referenced.
    std::map<std::tuple<int, int64_t, int64_t, int64_t>, TilePrimitive> cache_;
};

PrimitiveCache& primitives() {
    static auto* cache = new PrimitiveCache;  // outlives every static user
    return *cache;
}

// Scratch memory of one thread: the tile of sums (int32 or float32), padded source rows and oneDNN's
// scratchpad.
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

std::string checkProducts(LowPrecision kind);

// Set on the thread that runs a check while it runs, which builds a matrix before there is an answer.
thread_local bool selfTesting = false;

struct Availability {
    bool available = false;
    std::string reason;
};

Availability decide(LowPrecision kind) {
    Availability r;
    holdBlasToCallingThread();
    const auto isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
    const bool bf16 = kind == LowPrecision::bfloat16;
    const auto needed = static_cast<unsigned>(bf16 ? dnnl_cpu_isa_avx512_core_bf16 : dnnl_cpu_isa_avx512_core_vnni);
    if ((isa & needed) != needed) {
        r.reason = bf16 ? "the processor lacks the AVX-512 BF16 instructions that bfloat16 products need"
                        : "the processor lacks the AVX-512 VNNI instructions that 8-bit products need";
        return r;
    }
    selfTesting = true;
    try {
        r.reason = checkProducts(kind);
    } catch (const std::exception& e) {
        r.reason = std::string("oneDNN's ") + lowPrecisionName(kind) + " product failed: " + e.what();
    }
    selfTesting = false;
    r.available = r.reason.empty();
    return r;
}

const Availability& availability(LowPrecision kind) {
    static const Availability int8 = decide(LowPrecision::int8);
    if (kind == LowPrecision::int8) return int8;
    static const Availability bf16 = decide(LowPrecision::bfloat16);
    return bf16;
}

}  // namespace

const char* lowPrecisionName(LowPrecision kind) { return kind == LowPrecision::bfloat16 ? "bfloat16" : "8-bit"; }

struct QuantisedMatrix::Packed {
    LowPrecision kind = LowPrecision::int8;
    int64_t out = 0, in = 0;
    int64_t blockColumns = 0;          // columns of every block but maybe the last
    std::vector<float> scale;          // [out] (8 bits)
    std::vector<int32_t> sums;         // [out]: sum over k of q[o, k] (8 bits)
    std::vector<dnnl::memory> blocks;  // per block of columns, in the layout of its reference primitive
    std::vector<dnnl::memory::desc> layouts;
    size_t bytes = 0;
};

// --- Availability ----------------------------------------------------------------------------

namespace {

// An exact product of small odd sizes against plain integer arithmetic. In 8 bits, with the extremes
// that a 16-bit pair sum would saturate on (255 x 127 twice); in bfloat16, with integers it holds
// exactly (|v| <= 256) and sums that float32 holds exactly.
std::string checkProducts(LowPrecision kind) {
    const int64_t M = 37, N = 29, K = 53;
    const bool bf16 = kind == LowPrecision::bfloat16;
    std::vector<int8_t> w(static_cast<size_t>(N * K));
    std::vector<float> ones(static_cast<size_t>(N), 1.0f);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(i % 7 == 0 ? 127 : static_cast<int>(i * 11 % 255) - 127);
    std::vector<float> x(static_cast<size_t>(M * K));
    for (size_t i = 0; i < x.size(); ++i) x[i] = i % 5 == 0 ? 255.0f : static_cast<float>(i * 13 % 256);
    // Rows of 0 ... 255 with 0 in them quantise with scale 1 and zero point 0: the bytes are the values.
    for (int64_t r = 0; r < M; ++r) {
        x[static_cast<size_t>(r * K)] = 0.0f;
        x[static_cast<size_t>(r * K + 1)] = 255.0f;
        if (bf16) x[static_cast<size_t>(r * K + 2)] = -256.0f;
    }
    std::vector<float> y(static_cast<size_t>(M * N));
    if (bf16) {
        std::vector<float> wf(w.begin(), w.end());
        const QuantisedMatrix matrix = QuantisedMatrix::bfloat16(wf.data(), N, K);
        Bf16Rows rows;
        rows.resize(M, K);
        roundRowRange(x.data(), M, rows, 0);
        bf16Product(rows, matrix, nullptr, y.data());
    } else {
        const QuantisedMatrix matrix(w.data(), ones.data(), N, K);
        quantisedLinear(x.data(), M, matrix, nullptr, y.data());
    }
    for (int64_t r = 0; r < M; ++r) {
        for (int64_t o = 0; o < N; ++o) {
            int64_t want = 0;
            for (int64_t k = 0; k < K; ++k) want += static_cast<int64_t>(x[r * K + k]) * w[o * K + k];
            if (static_cast<double>(y[r * N + o]) != static_cast<double>(want)) {
                return std::string("oneDNN's ") + lowPrecisionName(kind) + " product gave " + std::to_string(y[r * N + o]) +
                       " instead of " + std::to_string(want);
            }
        }
    }
    return {};
}

// Packs blocks of q[out, in] (int8 or bfloat16 values, per p.kind) without checking availability (the
// check itself packs one).
void pack(QuantisedMatrix::Packed& p, const void* q) {
    const int64_t out = p.out, in = p.in;
    const bool bf16 = p.kind == LowPrecision::bfloat16;
    const size_t element = bf16 ? 2 : 1;
    // Wide blocks pack fewer times per product; deep ones must still leave room in the core's cache.
    p.blockColumns = std::min<int64_t>(out, in > 2048 ? 128 : 256);
    dnnl::stream stream(cpuEngine());
    for (int64_t o0 = 0; o0 < out; o0 += p.blockColumns) {
        const int64_t columns = std::min(p.blockColumns, out - o0);
        const TilePrimitive& reference = primitives().get(p.kind, kMaxTileRows, columns, in);
        // The block as [in, columns] with q's rows as its columns.
        dnnl::memory::desc plain({in, columns}, bf16 ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::s8,
                                 dnnl::memory::dims{1, in});
        dnnl::memory source(plain, cpuEngine(),
                            const_cast<uint8_t*>(static_cast<const uint8_t*>(q) + static_cast<size_t>(o0 * in) * element));
        dnnl::memory packed(reference.weights, cpuEngine());
        dnnl::reorder(source, packed).execute(stream, source, packed);
        p.bytes += reference.weights.get_size();
        p.blocks.push_back(std::move(packed));
        p.layouts.push_back(reference.weights);
    }
    stream.wait();
}

void requireAvailable(LowPrecision kind) {
    if (!selfTesting && !lowPrecisionAvailable(kind)) {
        throw std::runtime_error(std::string(kind == LowPrecision::bfloat16 ? "bfloat16" : "8-bit") +
                                 " products cannot run here: " + lowPrecisionUnavailableReason(kind));
    }
}

}  // namespace

bool lowPrecisionAvailable(LowPrecision kind) { return availability(kind).available; }

std::string lowPrecisionUnavailableReason(LowPrecision kind) { return availability(kind).reason; }

// --- Matrices --------------------------------------------------------------------------------

QuantisedMatrix::QuantisedMatrix() = default;
QuantisedMatrix::~QuantisedMatrix() = default;
QuantisedMatrix::QuantisedMatrix(QuantisedMatrix&&) noexcept = default;
QuantisedMatrix& QuantisedMatrix::operator=(QuantisedMatrix&&) noexcept = default;

QuantisedMatrix::QuantisedMatrix(const int8_t* q, const float* scale, int64_t out, int64_t in)
    : packed_(std::make_unique<Packed>()) {
    if (out <= 0 || in <= 0) throw std::invalid_argument("An 8-bit matrix needs at least one row and column");
    requireAvailable(LowPrecision::int8);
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

QuantisedMatrix QuantisedMatrix::bfloat16(const float* w, int64_t out, int64_t in) {
    if (out <= 0 || in <= 0) throw std::invalid_argument("A bfloat16 matrix needs at least one row and column");
    requireAvailable(LowPrecision::bfloat16);
    QuantisedMatrix m;
    m.packed_ = std::make_unique<Packed>();
    Packed& p = *m.packed_;
    p.kind = LowPrecision::bfloat16;
    p.out = out;
    p.in = in;
    Bf16Rows rounded;
    rounded.resize(out, in);
    roundRowRange(w, out, rounded, 0);
    holdBlasToCallingThread();
    pack(p, rounded.values.data());
    return m;
}

LowPrecision QuantisedMatrix::kind() const { return packed_ ? packed_->kind : LowPrecision::int8; }
int64_t QuantisedMatrix::outputs() const { return packed_ ? packed_->out : 0; }
int64_t QuantisedMatrix::inputs() const { return packed_ ? packed_->in : 0; }
size_t QuantisedMatrix::bytes() const { return packed_ ? packed_->bytes : 0; }

// --- Products --------------------------------------------------------------------------------

namespace {

// The primitive that runs `rows` rows of a block whose weights have `layout`: the rows rounded up
// to the row step, or more where oneDNN lays the weights out differently for few rows.
const TilePrimitive& tilePrimitive(LowPrecision kind, int64_t rows, int64_t columns, int64_t depth,
                                   const dnnl::memory::desc& layout) {
    for (int64_t r = roundUp(rows, kRowStep); r < kMaxTileRows; r += kRowStep) {
        const TilePrimitive& p = primitives().get(kind, r, columns, depth);
        if (p.weights == layout) return p;
    }
    return primitives().get(kind, kMaxTileRows, columns, depth);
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

// The product of M source rows (row-major [M + padding, K] of `element` bytes each, `sourceBytes` in
// all) with the packed matrix, in tiles on the shared pool; `finish(sums, rows, m0, n0, columns)` turns
// each tile's sums [rows, columns] (int32 or float32) into the output while they are in cache.
template <typename Finish>
void runTiles(const QuantisedMatrix::Packed& p, const uint8_t* sourceRows, size_t sourceBytes, size_t element, int64_t M,
              const Finish& finish) {
    const int64_t N = p.out, K = p.in;
    if (M <= 0) return;
    const int64_t blocks = static_cast<int64_t>(p.blocks.size());
    const int64_t tileRows = chooseTileRows(M, blocks, computeThreads());
    const int64_t tilesM = (M + tileRows - 1) / tileRows;
    // The primitives of the tiles: whole and last rows, whole and last block of columns.
    const int64_t lastRows = M - (tilesM - 1) * tileRows, lastColumns = N - (blocks - 1) * p.blockColumns;
    const TilePrimitive* shapes[2][2];
    for (int last = 0; last < 2; ++last) {
        for (int lastBlock = 0; lastBlock < 2; ++lastBlock) {
            shapes[last][lastBlock] =
                &tilePrimitive(p.kind, last ? lastRows : tileRows, lastBlock ? lastColumns : p.blockColumns, K,
                               p.layouts[static_cast<size_t>(lastBlock ? blocks - 1 : 0)]);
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
            const uint8_t* source = sourceRows + static_cast<size_t>(m0 * K) * element;
            if (static_cast<size_t>((m0 + primRows) * K) * element > sourceBytes) {
                // A short last tile that oneDNN runs with more rows than the rows' padding holds: its
                // rows in a padded copy. The rows past the tile's are zeros; their results are not read.
                scratch.paddedSource.assign(static_cast<size_t>(primRows * K) * element, 0);
                std::memcpy(scratch.paddedSource.data(), source, static_cast<size_t>(rows * K) * element);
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
            finish(static_cast<const void*>(scratch.accumulators.data()), rows, m0, n0, columns);
            // In a thread's long piece (a network for a few inputs): the other caller's pieces
            // waiting meanwhile go first. Between tiles no scratch memory is in use.
            helpShortRegions();
        }
    });
}

void checkShapes(const QuantisedMatrix& w, LowPrecision kind, int64_t columns) {
    if (w.empty()) throw std::invalid_argument(std::string("An empty ") + lowPrecisionName(kind) + " matrix");
    if (w.kind() != kind) {
        throw std::invalid_argument(std::string(lowPrecisionName(kind)) + " rows with a " + lowPrecisionName(w.kind()) +
                                    " matrix");
    }
    if (columns != w.inputs()) {
        throw std::invalid_argument(std::string(lowPrecisionName(kind)) + " product of " + std::to_string(columns) +
                                    " columns with a matrix of " + std::to_string(w.inputs()) + " inputs");
    }
}

}  // namespace

void quantisedProduct(const QuantisedRows& x, const QuantisedMatrix& w, const float* bias, float* y, Epilogue epilogue) {
    checkShapes(w, LowPrecision::int8, x.columns);
    const QuantisedMatrix::Packed& p = w.packed();
    const auto dequantiseRow = Dispatch<dequantiseRowBody>::run;
    const Store store = storeOf(epilogue);
    const int64_t N = p.out;
    runTiles(p, x.values.data(), x.values.size(), 1, x.rows,
             [&](const void* sums, int64_t rows, int64_t m0, int64_t n0, int64_t columns) {
                 const auto* acc = static_cast<const int32_t*>(sums);
                 for (int64_t r = 0; r < rows; ++r) {
                     const size_t row = static_cast<size_t>(m0 + r);
                     dequantiseRow(acc + r * columns, columns, x.scale[row], x.zero[row], p.scale.data() + n0,
                                   p.sums.data() + n0, bias ? bias + n0 : nullptr, epilogue.alpha, store,
                                   y + (m0 + r) * N + n0);
                 }
             });
}

void quantisedProduct(const QuantisedRows& x, const QuantisedMatrix& w, const float* bias, float* y, float alpha,
                      bool accumulate) {
    quantisedProduct(x, w, bias, y, Epilogue{alpha, accumulate, false});
}

void bf16Product(const Bf16Rows& x, const QuantisedMatrix& w, const float* bias, float* y, Epilogue epilogue) {
    checkShapes(w, LowPrecision::bfloat16, x.columns);
    const QuantisedMatrix::Packed& p = w.packed();
    const auto finishRow = Dispatch<finishRowBody>::run;
    const Store store = storeOf(epilogue);
    const int64_t N = p.out;
    runTiles(p, reinterpret_cast<const uint8_t*>(x.values.data()), x.values.size() * sizeof(uint16_t), sizeof(uint16_t),
             x.rows, [&](const void* sums, int64_t rows, int64_t m0, int64_t n0, int64_t columns) {
                 const auto* acc = static_cast<const float*>(sums);
                 for (int64_t r = 0; r < rows; ++r)
                     finishRow(acc + r * columns, columns, bias ? bias + n0 : nullptr, epilogue.alpha, store,
                               y + (m0 + r) * N + n0);
             });
}

void quantisedLinear(const float* x, int64_t rows, const QuantisedMatrix& w, const float* bias, float* y, float alpha,
                     bool accumulate) {
    thread_local QuantisedRows quantised;
    quantiseRows(x, rows, w.inputs(), w.inputs(), quantised);
    quantisedProduct(quantised, w, bias, y, alpha, accumulate);
}

// --- One layer in a low-precision form -------------------------------------------------------

LowPrecisionLinear::LowPrecisionLinear(const float* weight, const float* bias, int64_t out, int64_t in, Form form)
    : form_(form),
      matrix_(form.kind == LowPrecision::bfloat16 ? QuantisedMatrix::bfloat16(weight, out, in)
                                                  : QuantisedMatrix::quantise(weight, out, in)),
      bias_(bias ? std::vector<float>(bias, bias + out) : std::vector<float>()) {}

void LowPrecisionLinear::prepare(Rows& rows, int64_t count) const {
    if (form_.kind == LowPrecision::bfloat16) rows.bf16.resize(count, in());
    else rows.int8.resize(count, in());
}

void LowPrecisionLinear::encode(const float* x, int64_t count, Rows& rows, int64_t first) const {
    if (form_.kind == LowPrecision::bfloat16) roundRowRange(x, count, rows.bf16, first);
    else quantiseRowRange(x, count, rows.int8, first, form_.rows);
}

void LowPrecisionLinear::runPrepared(const Rows& rows, float* y, bool relu) const {
    const float* bias = bias_.empty() ? nullptr : bias_.data();
    if (form_.kind == LowPrecision::bfloat16) bf16Product(rows.bf16, matrix_, bias, y, Epilogue{1.0f, false, relu});
    else quantisedProduct(rows.int8, matrix_, bias, y, Epilogue{1.0f, false, relu});
}

void LowPrecisionLinear::run(const float* x, int64_t rows, float* y, bool relu) const {
    if (rows <= 0) return;
    // The calling thread's rows, named once: inside the loop the name would be each worker's own.
    thread_local Rows callersRows;
    Rows& prepared = callersRows;
    prepare(prepared, rows);
    const int64_t K = in();
    parallelFor(rows, rowsPerPiece(K, 32768),
                [&](int64_t first, int64_t last) { encode(x + first * K, last - first, prepared, first); });
    runPrepared(prepared, y, relu);
}

}  // namespace platform::inference
