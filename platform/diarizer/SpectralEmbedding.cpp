#include "platform/diarizer/SpectralEmbedding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/diarizer/SymmetricEigen.h"
#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/InstructionSets.h"

namespace platform::diarizer {

namespace {

// Up to this many nodes the graph is decomposed densely.
constexpr int64_t kDenseNodes = 400;

// The indices of the p largest values of a row, ties to the earlier index.
void topNeighbours(const float* row, int64_t n, int64_t p, std::vector<int64_t>& order) {
    order.resize(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), int64_t{0});
    std::nth_element(order.begin(), order.begin() + (p - 1), order.end(),
                     [&](int64_t a, int64_t b) { return row[a] > row[b] || (row[a] == row[b] && a < b); });
}

// A degree as NeMo's half-precision Laplacian holds it: the binarised graph is a float16 matrix, and
// so are its row sums (degrees above 1024 lose their halves, above 2048 their odd units).
float halfPrecisionDegree(double degree) {
    if (degree < 1024) return static_cast<float>(degree);  // multiples of a half: exact
    const double spacing = std::exp2(std::floor(std::log2(degree)) - 10);
    return static_cast<float>(std::nearbyint(degree / spacing) * spacing);  // to nearest, ties to even
}

// A vector whose new elements are left unset, for buffers that a parallel loop fills in whole: a
// chunk's graph runs to hundreds of megabytes, and zeroing it first would be one thread writing (and
// faulting in) all of it while the others wait.
template <typename T>
struct LeftUnset : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = LeftUnset<U>;
    };
    LeftUnset() = default;
    template <typename U>
    LeftUnset(const LeftUnset<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using UnsetVector = std::vector<T, LeftUnset<T>>;
using Bits = UnsetVector<uint64_t>;

// The graph as two bit matrices: `top` row i marks the p neighbours row i chose, `chosen` row i the
// rows that chose i. X[i][j] = 0.5 (top[i][j] + chosen[i][j]).
struct BitGraph {
    int64_t n = 0, words = 0;
    Bits top, chosen;
    std::vector<float> degree;  // row sums of X without its diagonal
    // The neighbours of each row without itself, in the order of its bits (top, then chosen), dealt
    // alternately to two lists (afresh with each 64-bit word): row i's first list is
    // neighbours[first[i], middle[i]), its second [middle[i], first[i + 1]). A product reads these
    // rather than scanning every word of the rows for each slice of 16 vectors. Indices take 16 bits
    // where the nodes allow (`narrow`; a chunk's lists run to a hundred million entries), else 32.
    UnsetVector<uint16_t> narrow;
    UnsetVector<int32_t> wide;
    std::vector<int64_t> first, middle;

    bool has(const Bits& bits, int64_t i, int64_t j) const {
        return (bits[static_cast<size_t>(i * words + j / 64)] >> (j % 64)) & 1u;
    }
};

// Transposes a 64 x 64 bit matrix in place: bit c of word r (bit 0 the lowest) goes to bit r of word c.
void transpose64(uint64_t* a) {
    uint64_t mask = 0x00000000ffffffffULL;
    for (int width = 32; width > 0; width >>= 1, mask ^= mask << width) {
        for (int r = 0; r < 64; r = (r + width + 1) & ~width) {
            const uint64_t t = ((a[r] >> width) ^ a[r + width]) & mask;
            a[r] ^= t << width;
            a[r + width] ^= t;
        }
    }
}

BitGraph buildGraph(int64_t n, int64_t p, const AffinityRows& rows) {
    BitGraph g;
    g.n = n;
    g.words = (n + 63) / 64;
    // Each block of rows clears its own rows of `top`; the transpose below writes every word of
    // `chosen`.
    g.top.resize(static_cast<size_t>(n * g.words));
    g.chosen.resize(static_cast<size_t>(n * g.words));
    p = std::clamp<int64_t>(p, 1, n);
    constexpr int64_t kBlock = 32;
    const int64_t blocks = (n + kBlock - 1) / kBlock;
    inference::parallelFor(blocks, 1, [&](int64_t begin, int64_t end) {
        std::vector<float> buffer;
        std::vector<int64_t> order;
        for (int64_t b = begin; b < end; ++b) {
            const int64_t first = b * kBlock, count = std::min(kBlock, n - first);
            buffer.resize(static_cast<size_t>(count * n));
            rows(first, count, buffer.data());
            std::fill_n(g.top.data() + first * g.words, count * g.words, uint64_t{0});
            for (int64_t r = 0; r < count; ++r) {
                topNeighbours(buffer.data() + r * n, n, p, order);
                uint64_t* bits = g.top.data() + (first + r) * g.words;
                for (int64_t k = 0; k < p; ++k) {
                    const int64_t j = order[static_cast<size_t>(k)];
                    bits[j / 64] |= uint64_t{1} << (j % 64);
                }
            }
        }
    });
    // chosen = top transposed, 64 x 64 bits at a time.
    inference::parallelFor(g.words, 1, [&](int64_t firstBlock, int64_t endBlock) {
        uint64_t block[64];
        for (int64_t bi = firstBlock; bi < endBlock; ++bi)      // rows bi * 64 ... of top
            for (int64_t bj = 0; bj < g.words; ++bj) {          // columns bj * 64 ...
                for (int r = 0; r < 64; ++r) {
                    const int64_t row = bi * 64 + r;
                    block[r] = row < n ? g.top[static_cast<size_t>(row * g.words + bj)] : 0;
                }
                transpose64(block);
                for (int r = 0; r < 64; ++r) {
                    const int64_t row = bj * 64 + r;
                    if (row < n) g.chosen[static_cast<size_t>(row * g.words + bi)] = block[r];
                }
            }
    });
    g.degree.resize(static_cast<size_t>(n));
    g.first.assign(static_cast<size_t>(n + 1), 0);
    g.middle.assign(static_cast<size_t>(n), 0);
    std::vector<int64_t> halves(static_cast<size_t>(n));  // entries of each row's first list
    // Each row's neighbours without itself (the row's degree twice over), and how many go to its
    // first list; first[i + 1] holds the count until the sums below.
    inference::parallelFor(n, 64, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            int64_t total = 0, even = 0;
            for (const Bits* bits : {&g.top, &g.chosen})
                for (int64_t w = 0; w < g.words; ++w) {
                    uint64_t word = (*bits)[static_cast<size_t>(i * g.words + w)];
                    if (w == i / 64) word &= ~(uint64_t{1} << (i % 64));
                    const int c = std::popcount(word);
                    total += c;
                    even += (c + 1) / 2;
                }
            g.degree[static_cast<size_t>(i)] = halfPrecisionDegree(0.5 * static_cast<double>(total));
            g.first[static_cast<size_t>(i + 1)] = total;
            halves[static_cast<size_t>(i)] = even;
        }
    });
    for (int64_t i = 0; i < n; ++i) g.first[static_cast<size_t>(i + 1)] += g.first[static_cast<size_t>(i)];
    const auto fill = [&]<typename Index>(UnsetVector<Index>& neighbours) {
        neighbours.resize(static_cast<size_t>(g.first.back()));
        inference::parallelFor(n, 64, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                Index* list0 = neighbours.data() + g.first[static_cast<size_t>(i)];
                Index* list1 = list0 + halves[static_cast<size_t>(i)];
                g.middle[static_cast<size_t>(i)] = g.first[static_cast<size_t>(i)] + halves[static_cast<size_t>(i)];
                for (const Bits* bits : {&g.top, &g.chosen})
                    for (int64_t w = 0; w < g.words; ++w) {
                        uint64_t word = (*bits)[static_cast<size_t>(i * g.words + w)];
                        if (w == i / 64) word &= ~(uint64_t{1} << (i % 64));
                        for (bool second = false; word; word &= word - 1, second = !second)
                            *(second ? list1++ : list0++) = static_cast<Index>(w * 64 + std::countr_zero(word));
                    }
            }
        });
    };
    if (n <= 65536) fill(g.narrow);
    else fill(g.wide);
    return g;
}

// Sixteen floats as one vector (one AVX-512 register where the processor has them).
typedef float Sixteen __attribute__((vector_size(64)));

ISA_LOOP_BODY void add16(Sixteen& sum, const float* p) {
    Sixteen v;
    std::memcpy(&v, p, sizeof v);
    sum += v;
}

// y = L x over rows [begin, end) for S slices of 16 columns of x, y [n, width] (node-major, width a
// multiple of 16) starting at column `first`. A few slices at a time keep the part of x that every
// row gathers from in the core's cache and read each row's neighbour list once for all of them; two
// sums a slice halve the chain of dependent additions.
template <typename Index, int S>
ISA_LOOP_BODY void applySliceRows(const BitGraph* g, const Index* lists, const float* x, int64_t width, int64_t first, float* y,
                                                  int64_t begin, int64_t end) {
    const float* base = x + first;
    for (int64_t i = begin; i < end; ++i) {
        Sixteen sum0[S] = {}, sum1[S] = {};
        const Index* a = lists + g->first[static_cast<size_t>(i)];
        const Index* aEnd = lists + g->middle[static_cast<size_t>(i)];
        const Index* b = aEnd;
        const Index* bEnd = lists + g->first[static_cast<size_t>(i + 1)];
        for (; a < aEnd && b < bEnd; ++a, ++b)
            for (int s = 0; s < S; ++s) {
                add16(sum0[s], base + int64_t{*a} * width + 16 * s);
                add16(sum1[s], base + int64_t{*b} * width + 16 * s);
            }
        for (; a < aEnd; ++a)
            for (int s = 0; s < S; ++s) add16(sum0[s], base + int64_t{*a} * width + 16 * s);
        for (; b < bEnd; ++b)
            for (int s = 0; s < S; ++s) add16(sum1[s], base + int64_t{*b} * width + 16 * s);
        for (int s = 0; s < S; ++s) {
            Sixteen xi;
            std::memcpy(&xi, base + i * width + 16 * s, sizeof xi);
            const Sixteen yi = g->degree[static_cast<size_t>(i)] * xi - 0.5f * (sum0[s] + sum1[s]);
            std::memcpy(y + i * width + first + 16 * s, &yi, sizeof yi);
        }
    }
}

template <typename Index, int S>
void applySlices(const BitGraph& g, const Index* lists, const float* x, int64_t width, int64_t first, float* y) {
    const auto loop = inference::Dispatch<applySliceRows<Index, S>>::run;
    inference::parallelFor(g.n, 16, [&](int64_t begin, int64_t end) { loop(&g, lists, x, width, first, y, begin, end); });
}

template <typename Index>
void applyLaplacian(const BitGraph& g, const Index* lists, const float* x, int64_t width, float* y) {
    int64_t first = 0;
    for (; first + 64 <= width; first += 64) applySlices<Index, 4>(g, lists, x, width, first, y);
    for (; first + 32 <= width; first += 32) applySlices<Index, 2>(g, lists, x, width, first, y);
    for (; first < width; first += 16) applySlices<Index, 1>(g, lists, x, width, first, y);
}

void applyLaplacian(const BitGraph& g, const float* x, int64_t width, float* y) {
    if (g.wide.empty()) applyLaplacian(g, g.narrow.data(), x, width, y);
    else applyLaplacian(g, g.wide.data(), x, width, y);
}

// Vectors are kept as rows [count, n] (each vector contiguous).
using Block = std::vector<float>;

// Removes from the `w` vectors of W their components along the `q` orthonormal vectors of Q (twice)
// and makes them orthonormal; nearly dependent ones are dropped. Returns how many are left.
int64_t orthonormalise(Block& W, int64_t w, int64_t n, const float* Q, int64_t q) {
    for (int pass = 0; pass < 2 && w > 0; ++pass) {
        if (q > 0) {
            std::vector<float> c(static_cast<size_t>(q * w));
            inference::gemm(false, true, q, w, n, 1.0f, Q, n, W.data(), n, 0.0f, c.data(), w);
            inference::gemm(true, false, w, n, q, -1.0f, c.data(), w, Q, n, 1.0f, W.data(), n);
        }
        std::vector<float> gram(static_cast<size_t>(w * w));
        inference::gemm(false, true, w, w, n, 1.0f, W.data(), n, W.data(), n, 0.0f, gram.data(), w);
        std::vector<float> values, vectors;
        smallestEigenpairs(gram, w, w, values, vectors);
        const float largest = values.empty() ? 0.0f : values.back();
        std::vector<float> transform;  // [kept, w]
        int64_t kept = 0;
        for (int64_t j = w - 1; j >= 0; --j) {
            if (!(values[static_cast<size_t>(j)] > 1e-6f * largest) || !(largest > 0)) continue;
            const float scale = 1.0f / std::sqrt(values[static_cast<size_t>(j)]);
            for (int64_t i = 0; i < w; ++i) transform.push_back(vectors[static_cast<size_t>(i * w + j)] * scale);
            ++kept;
        }
        Block out(static_cast<size_t>(kept * n));
        if (kept > 0)
            inference::gemm(false, false, kept, n, w, 1.0f, transform.data(), w, W.data(), n, 0.0f, out.data(), n);
        W.swap(out);
        w = kept;
    }
    return w;
}

// L applied to `count` vectors kept as rows [count, n], into `out` (resized; its buffer is reused).
void applyToRows(const BitGraph& g, const Block& v, int64_t count, Block& out) {
    const int64_t n = g.n;
    const int64_t width = (count + 15) / 16 * 16;  // whole slices of 16; the extra columns are zero
    // Kept from call to call (a decomposition makes dozens of these calls at one size).
    thread_local std::vector<float> x, y;
    x.resize(static_cast<size_t>(n * width));
    y.resize(static_cast<size_t>(n * width));
    for (int64_t i = 0; i < n; ++i) {
        float* row = x.data() + i * width;
        for (int64_t c = count; c < width; ++c) row[c] = 0.0f;
    }
    for (int64_t c = 0; c < count; ++c)
        for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i * width + c)] = v[static_cast<size_t>(c * n + i)];
    applyLaplacian(g, x.data(), width, y.data());
    out.resize(static_cast<size_t>(count * n));
    for (int64_t c = 0; c < count; ++c)
        for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(c * n + i)] = y[static_cast<size_t>(i * width + c)];
}

// The k smallest eigenpairs of L by thick-restart block Lanczos: the basis grows a block at a time
// (L applied to the newest block, orthogonalised against the whole basis) up to maxBasis vectors;
// the Rayleigh-Ritz pairs of the basis are then tested, and the basis restarts from the smallest
// Ritz vectors, extended by their residuals (which keeps the Krylov space they came from). A pair is
// done when its residual is small against the gap between its Ritz value and the first one beyond
// the wanted k: the span of the k eigenvectors is then that of the k Ritz vectors, however close
// the eigenvalues at the cut lie (k-means sees only that span). The residual cannot go below what
// single precision resolves on this matrix, so that is the floor.
std::vector<float> krylov(const BitGraph& g, int64_t k, std::vector<float>* eigenvalues) {
    const int64_t n = g.n;
    // Products run over whole slices of 16 vectors (a partial slice costs a whole one), so the block
    // and the kept count are whole slices.
    const auto slices = [](int64_t count) { return (count + 15) / 16 * 16; };
    const int64_t block = std::min<int64_t>(n, std::max<int64_t>(16, ((k + 1) / 2 + 8) / 16 * 16));
    const int64_t keepCount = std::min<int64_t>(n, slices(k + block));
    const int64_t maxBasis = std::min<int64_t>(n, keepCount + 10 * block);
    constexpr int kMaxRestarts = 40;
    constexpr int kFreshEvery = 4;  // restarts between products of the kept vectors afresh
    constexpr double kSpanTolerance = 1e-2;  // residual over the gap to the cut
    constexpr double kPrecisionFloor = 4e-6;  // residual over the spectrum's scale
    constexpr double kNearFloor = 100;  // worst residual over its allowance where a stall means the floor
    std::mt19937 engine(20240611u);
    std::normal_distribution<float> gauss;
    Block q(static_cast<size_t>(block * n));
    for (float& v : q) v = gauss(engine);
    int64_t size = orthonormalise(q, block, n, nullptr, 0);
    // The basis and its product with L grow to maxBasis vectors and shrink back at each restart.
    // Their buffers are made once at full size: a chunk's basis runs to some 16 MB, and growing it
    // anew each restart had the caller copying and faulting in fresh pages while the workers waited.
    const auto rows = [n](int64_t count) { return static_cast<size_t>(count * n); };
    q.reserve(rows(maxBasis));
    Block lq, ly, lw, residuals;
    lq.reserve(rows(maxBasis));
    ly.reserve(rows(maxBasis));
    applyToRows(g, q, size, lq);
    Block extend = lq;  // the next block's vectors before orthogonalisation
    int64_t extendCount = size;
    std::vector<float> ritzValues;
    Block y;
    double previousWorst = std::numeric_limits<double>::infinity();
    for (int restart = 0; restart < kMaxRestarts; ++restart) {
        while (size < maxBasis) {
            extendCount = std::min(extendCount, maxBasis - size);
            extend.resize(static_cast<size_t>(extendCount * n));
            const int64_t added = orthonormalise(extend, extendCount, n, q.data(), size);
            if (added == 0) break;
            applyToRows(g, extend, added, lw);
            q.insert(q.end(), extend.begin(), extend.end());
            lq.insert(lq.end(), lw.begin(), lw.end());
            size += added;
            extend.swap(lw);
            extendCount = added;
        }
        // Rayleigh-Ritz on the basis.
        std::vector<float> t(static_cast<size_t>(size * size));
        inference::gemm(false, true, size, size, n, 1.0f, q.data(), n, lq.data(), n, 0.0f, t.data(), size);
        for (int64_t i = 0; i < size; ++i)
            for (int64_t j = 0; j < i; ++j) {
                const float mean = 0.5f * (t[static_cast<size_t>(i * size + j)] + t[static_cast<size_t>(j * size + i)]);
                t[static_cast<size_t>(i * size + j)] = t[static_cast<size_t>(j * size + i)] = mean;
            }
        std::vector<float> values, vectors;
        smallestEigenpairs(t, size, size, values, vectors);
        const int64_t keep = std::min(keepCount, size);
        y.resize(rows(keep));
        ly.resize(rows(keep));
        // y = S[:, :keep]^T q, with S [size, size] (component i of vector j at i * size + j), and
        // L y the same combination of L q.
        inference::gemm(true, false, keep, n, size, 1.0f, vectors.data(), size, q.data(), n, 0.0f, y.data(), n);
        inference::gemm(true, false, keep, n, size, 1.0f, vectors.data(), size, lq.data(), n, 0.0f, ly.data(), n);
        ritzValues.assign(values.begin(), values.begin() + keep);
        const double scale = std::max(static_cast<double>(values.back()), 1e-30);
        const int64_t wanted = std::min(k, keep);
        const double cut = wanted < size ? values[static_cast<size_t>(wanted)] : values.back();
        // Residuals L y - theta y of the kept pairs; the unconverged wanted ones seed the next block.
        residuals.resize(rows(keep));
        std::vector<int64_t> open;
        double worst = 0;
        const auto measure = [&] {
            open.clear();
            worst = 0;
            for (int64_t j = 0; j < keep; ++j) {
                const float theta = values[static_cast<size_t>(j)];
                double r = 0;
                float* out = residuals.data() + j * n;
                for (int64_t i = 0; i < n; ++i) {
                    out[i] = ly[static_cast<size_t>(j * n + i)] - theta * y[static_cast<size_t>(j * n + i)];
                    r += static_cast<double>(out[i]) * out[i];
                }
                r = std::sqrt(r);
                if (j < wanted) {
                    const double allowed = std::max(kSpanTolerance * (cut - theta), kPrecisionFloor * scale);
                    worst = std::max(worst, r / allowed);
                    if (r > allowed) open.push_back(j);
                }
            }
        };
        // Single precision has a floor a little above the one allowed for: once a restart near it no
        // longer brings the worst pair down by a tenth, more restarts only cost time. (Far above it a
        // slow restart is still converging.)
        const auto done = [&] { return open.empty() || (worst < kNearFloor && worst > 0.9 * previousWorst); };
        measure();
        // The combined L y drifts from the product over many restarts (each carries the last one's
        // rounding), so a stop, and every few restarts, is judged on L y afresh; the fresh one is then
        // carried on.
        if (done() || restart % kFreshEvery == kFreshEvery - 1) {
            applyToRows(g, y, keep, ly);
            measure();
        }
        if (done()) break;
        previousWorst = worst;
        // Restart: the kept Ritz vectors, then the residuals of the wanted open ones and, up to a
        // block, of the next kept ones.
        for (int64_t j = wanted; j < keep && static_cast<int64_t>(open.size()) < block; ++j) open.push_back(j);
        if (static_cast<int64_t>(open.size()) > block) open.resize(static_cast<size_t>(block));
        extend.assign(static_cast<size_t>(static_cast<int64_t>(open.size()) * n), 0.0f);
        for (size_t a = 0; a < open.size(); ++a)
            std::copy_n(residuals.data() + open[a] * n, n, extend.data() + static_cast<int64_t>(a) * n);
        extendCount = static_cast<int64_t>(open.size());
        q.assign(y.begin(), y.end());
        lq.swap(ly);
        size = keep;
    }
    if (eigenvalues) eigenvalues->assign(ritzValues.begin(), ritzValues.begin() + std::min<int64_t>(k, static_cast<int64_t>(ritzValues.size())));
    std::vector<float> out(static_cast<size_t>(n * k), 0.0f);
    const int64_t available = std::min<int64_t>(k, static_cast<int64_t>(y.size()) / n);
    for (int64_t j = 0; j < available; ++j)
        for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i * k + j)] = y[static_cast<size_t>(j * n + i)];
    return out;
}

// X + X^T scaled by a half.
std::vector<float> symmetrised(const std::vector<float>& x, int64_t n) {
    std::vector<float> out(static_cast<size_t>(n * n));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j)
            out[static_cast<size_t>(i * n + j)] = 0.5f * (x[static_cast<size_t>(i * n + j)] + x[static_cast<size_t>(j * n + i)]);
    return out;
}

std::vector<float> denseFromGraph(const BitGraph& g) {
    const int64_t n = g.n;
    std::vector<float> x(static_cast<size_t>(n * n));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j)
            x[static_cast<size_t>(i * n + j)] = 0.5f * static_cast<float>(g.has(g.top, i, j) + g.has(g.chosen, i, j));
    return x;
}

std::vector<float> smallestVectors(std::vector<float> laplacian, int64_t n, int64_t k) {
    std::vector<float> values, vectors;
    smallestEigenpairs(laplacian, n, k, values, vectors);
    return vectors;
}

}  // namespace

std::vector<float> spectralEmbedding(int64_t n, int64_t p, const AffinityRows& rows, int64_t k) {
    if (k < 1 || k > n) throw std::invalid_argument("the cluster count must lie between 1 and the node count");
    const BitGraph g = buildGraph(n, p, rows);
    const int64_t block = k + std::max<int64_t>(8, k / 4);
    if (n <= std::max(kDenseNodes, 4 * block)) return smallestVectors(graphLaplacian(denseFromGraph(g), n, true), n, k);
    return krylov(g, k, nullptr);
}

std::vector<float> denseSpectralEmbedding(const std::vector<float>& affinity, int64_t n, int64_t p, int64_t k) {
    if (k < 1 || k > n) throw std::invalid_argument("the cluster count must lie between 1 and the node count");
    return smallestVectors(graphLaplacian(denseNeighbourGraph(affinity, n, p), n, p > 0), n, k);
}

std::vector<float> denseNeighbourGraph(const std::vector<float>& affinity, int64_t n, int64_t p) {
    if (p <= 0) return symmetrised(affinity, n);
    p = std::min(p, n);
    std::vector<float> binary(static_cast<size_t>(n * n), 0.0f);
    std::vector<int64_t> order;
    for (int64_t i = 0; i < n; ++i) {
        topNeighbours(affinity.data() + i * n, n, p, order);
        for (int64_t k = 0; k < p; ++k) binary[static_cast<size_t>(order[static_cast<size_t>(k)] * n + i)] = 1.0f;
    }
    return symmetrised(binary, n);
}

std::vector<float> graphLaplacian(std::vector<float> x, int64_t n, bool binarised) {
    for (int64_t i = 0; i < n; ++i) {
        float* row = x.data() + i * n;
        row[i] = 0.0f;
        double degree = 0;
        for (int64_t j = 0; j < n; ++j) degree += std::fabs(row[j]);
        // 0 - x as NeMo forms D - X: a zero stays +0 (a -0 would flip the sign LAPACK gives a reflector).
        for (int64_t j = 0; j < n; ++j) row[j] = 0.0f - row[j];
        row[i] = binarised ? halfPrecisionDegree(degree) : static_cast<float>(degree);
    }
    return x;
}

namespace detail {

std::vector<float> krylovSpectralEmbedding(int64_t n, int64_t p, const AffinityRows& rows, int64_t k,
                                           std::vector<float>* eigenvalues) {
    if (k < 1 || k > n) throw std::invalid_argument("the cluster count must lie between 1 and the node count");
    return krylov(buildGraph(n, p, rows), k, eigenvalues);
}

}  // namespace detail

}  // namespace platform::diarizer
