// Speaker clustering, one stage after the other as the header tells it: the generator's numbers,
// the fused affinity, the NME search, k-means, the anchored count and the long-form chunks. One file,
// longer than most, because every stage is a function of the reference clustering that the next
// one calls with the same conventions (its seeds, its half-precision roundings, its matrix layout):
// read top to bottom it is that clustering, and the tests hold each stage to it. The Laplacian's
// eigenvectors, the one stage with its own numerics, live in SpectralEmbedding.
#include "platform/diarizer/Clustering.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>

#include "platform/diarizer/SpectralEmbedding.h"
#include "platform/diarizer/SymmetricEigen.h"
#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"

namespace platform::diarizer {

namespace {

using Matrix = std::vector<float>;  // row-major

// ---------------------------------------------------------------------------------------------
// PyTorch's CPU generator: the same Mersenne twister, and the same transformations of its output
// for torch.randint, torch.rand and torch.randn of float32 tensors, so that NeMo's seeds give the
// same anchors and k-means seeds here.
class TorchGenerator {
public:
    explicit TorchGenerator(uint64_t seed) : engine_(static_cast<uint32_t>(seed & 0xffffffffu)) {}

    uint32_t random() { return static_cast<uint32_t>(engine_()); }
    // torch.randint(0, n, (1,))
    int64_t randint(int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); }
    // One float32 of torch.rand: 24 random bits.
    float uniform() { return static_cast<float>(random() & 0xffffffu) * (1.0f / 16777216.0f); }
    std::vector<float> rand(int64_t count) {
        std::vector<float> out(static_cast<size_t>(count));
        for (float& v : out) v = uniform();
        return out;
    }
    // torch.randn of `count` float32 values: Box-Muller over pairs 8 apart in blocks of 16 (the last
    // block recomputed from fresh numbers when count is not a multiple of 16); fewer than 16 values
    // come one at a time from the double-precision transform.
    std::vector<float> randn(int64_t count) {
        std::vector<float> out(static_cast<size_t>(count));
        if (count >= 16) {
            for (float& v : out) v = uniform();
            for (int64_t i = 0; i + 16 <= count; i += 16) normal16(out.data() + i);
            if (count % 16 != 0) {
                float* last = out.data() + count - 16;
                for (int i = 0; i < 16; ++i) last[i] = uniform();
                normal16(last);
            }
        } else {
            for (float& v : out) v = static_cast<float>(normalDouble());
        }
        return out;
    }

private:
    static void normal16(float* data) {
        for (int j = 0; j < 8; ++j) {
            const float u1 = 1.0f - data[j];
            const float u2 = data[j + 8];
            const float radius = std::sqrt(-2.0f * std::log(u1));
            const auto theta = static_cast<float>(2.0 * 3.14159265358979323846 * static_cast<double>(u2));
            data[j] = radius * std::cos(theta);
            data[j + 8] = radius * std::sin(theta);
        }
    }
    double uniformDouble() {
        const uint64_t high = random(), low = random();
        return static_cast<double>((high << 32 | low) & ((uint64_t{1} << 53) - 1)) * (1.0 / 9007199254740992.0);
    }
    double normalDouble() {
        if (cached_) {
            const double v = *cached_;
            cached_.reset();
            return v;
        }
        const double u1 = uniformDouble(), u2 = uniformDouble();
        const double r = std::sqrt(-2.0 * std::log1p(-u2));
        const double theta = 2.0 * 3.14159265358979323846 * u1;
        cached_ = r * std::sin(theta);
        return r * std::cos(theta);
    }

    std::mt19937 engine_;
    std::optional<double> cached_;
};

// A float rounded to half precision and back (round to nearest even), as NeMo's `.half()`.
float roundToHalf(float value) {
    uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = bits & 0x80000000u;
    uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) return value;                                        // inf, NaN
    if (magnitude >= 0x477ff000u) return std::bit_cast<float>(sign | 0x7f800000u);     // beyond 65504
    if (magnitude < 0x38800000u) {                                                     // half subnormals
        const float scaled = std::nearbyint(std::fabs(value) * 16777216.0f) / 16777216.0f;
        return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(scaled));
    }
    magnitude += 0xfffu + ((magnitude >> 13) & 1u);
    magnitude &= ~0x1fffu;
    return std::bit_cast<float>(sign | magnitude);
}

// Rows divided by their norm plus NeMo's 3.5e-4.
Matrix unitRows(const float* embeddings, int64_t count, int64_t dim, bool half) {
    Matrix unit(static_cast<size_t>(count * dim));
    for (int64_t i = 0; i < count; ++i) {
        float* row = unit.data() + i * dim;
        double norm = 0;
        for (int64_t d = 0; d < dim; ++d) {
            row[d] = half ? roundToHalf(embeddings[i * dim + d]) : embeddings[i * dim + d];
            norm += static_cast<double>(row[d]) * row[d];
        }
        const float scale = static_cast<float>(std::sqrt(norm)) + 3.5e-4f;
        for (int64_t d = 0; d < dim; ++d) row[d] /= scale;
    }
    return unit;
}

// ---------------------------------------------------------------------------------------------
// The affinity of the base windows: for each scale, the cosine similarity of its windows' embeddings
// (diagonal 1) min-max scaled over that scale's whole matrix, taken at the windows nearest to the two
// base windows, times the scale's weight; summed over the scales. Rows are computed on demand, so
// that a recording of ten thousand base windows never holds the whole matrix.
class ScaledAffinity {
public:
    explicit ScaledAffinity(int64_t n) : n_(n) {}

    // `map` gives for each base window the row of this scale's embeddings (empty: the same index).
    void addScale(const float* embeddings, int64_t count, int64_t dim, std::vector<int64_t> map, double weight, bool half) {
        Scale s;
        s.count = count;
        s.dim = dim;
        s.unit = unitRows(embeddings, count, dim, half);
        s.map = map.empty() ? identity() : std::move(map);
        s.weight = static_cast<float>(weight);
        if (count == 1) {
            // One window: NeMo's affinity is [[1]] without scaling.
            s.minimum = 0;
            s.range = 1;
        } else {
            float low = 1.0f, high = 1.0f;
            extremes(s, low, high);
            s.minimum = low;
            s.range = high - low > 0 ? high - low : 1.0f;
        }
        scales_.push_back(std::move(s));
    }

    int64_t size() const { return n_; }

    // Rows [first, first + count) into out [count, n].
    void rows(int64_t first, int64_t count, float* out) const {
        std::fill(out, out + count * n_, 0.0f);
        std::vector<float> products;
        for (const Scale& s : scales_) {
            const int64_t a0 = s.map[static_cast<size_t>(first)], a1 = s.map[static_cast<size_t>(first + count - 1)];
            const int64_t needed = a1 - a0 + 1;
            products.resize(static_cast<size_t>(needed * s.count));
            inference::gemm(false, true, needed, s.count, s.dim, 1.0f, s.unit.data() + a0 * s.dim, s.dim, s.unit.data(),
                            s.dim, 0.0f, products.data(), s.count);
            for (int64_t a = a0; a <= a1; ++a) products[static_cast<size_t>((a - a0) * s.count + a)] = 1.0f;
            const float scale = s.weight / s.range;
            for (int64_t i = 0; i < count; ++i) {
                const float* p = products.data() + (s.map[static_cast<size_t>(first + i)] - a0) * s.count;
                float* o = out + i * n_;
                const int64_t* map = s.map.data();
                for (int64_t j = 0; j < n_; ++j) o[j] += scale * (p[map[j]] - s.minimum);
            }
        }
    }

    // The whole matrix (small inputs only).
    Matrix dense() const {
        Matrix m(static_cast<size_t>(n_ * n_));
        if (n_ > 0) rows(0, n_, m.data());
        return m;
    }

    // Every `ratio`-th row and column: [m, m] with m = ceil(n / ratio).
    Matrix subsampled(int64_t ratio, int64_t& m) const {
        m = (n_ + ratio - 1) / ratio;
        Matrix out(static_cast<size_t>(m * m));
        const int64_t n = n_;
        inference::parallelFor(m, 1, [&](int64_t begin, int64_t end) {
            std::vector<float> row(static_cast<size_t>(n));
            for (int64_t i = begin; i < end; ++i) {
                rows(i * ratio, 1, row.data());
                for (int64_t j = 0; j < m; ++j) out[static_cast<size_t>(i * m + j)] = row[static_cast<size_t>(j * ratio)];
            }
        });
        return out;
    }

private:
    struct Scale {
        int64_t count = 0, dim = 0;
        Matrix unit;
        std::vector<int64_t> map;
        float weight = 1, minimum = 0, range = 1;
    };

    std::vector<int64_t> identity() const {
        std::vector<int64_t> map(static_cast<size_t>(n_));
        std::iota(map.begin(), map.end(), int64_t{0});
        return map;
    }

    // The smallest and largest cosine of the scale's matrix (its diagonal counting as 1).
    static void extremes(const Scale& s, float& low, float& high) {
        constexpr int64_t kBlock = 64;  // rows a thread holds the products of at a time
        const int64_t blocks = (s.count + kBlock - 1) / kBlock;
        std::vector<float> lows(static_cast<size_t>(blocks), 1.0f), highs(static_cast<size_t>(blocks), 1.0f);
        inference::parallelFor(blocks, 1, [&](int64_t begin, int64_t end) {
            std::vector<float> products;
            for (int64_t b = begin; b < end; ++b) {
                const int64_t first = b * kBlock, count = std::min(kBlock, s.count - first);
                products.resize(static_cast<size_t>(count * s.count));
                inference::gemm(false, true, count, s.count, s.dim, 1.0f, s.unit.data() + first * s.dim, s.dim,
                                s.unit.data(), s.dim, 0.0f, products.data(), s.count);
                float lo = 1.0f, hi = 1.0f;
                for (int64_t i = 0; i < count; ++i) {
                    const float* row = products.data() + i * s.count;
                    for (int64_t j = 0; j < s.count; ++j) {
                        if (j == first + i) continue;
                        lo = std::min(lo, row[j]);
                        hi = std::max(hi, row[j]);
                    }
                }
                lows[static_cast<size_t>(b)] = lo;
                highs[static_cast<size_t>(b)] = hi;
            }
        });
        low = *std::min_element(lows.begin(), lows.end());
        high = *std::max_element(highs.begin(), highs.end());
    }

    int64_t n_;
    std::vector<Scale> scales_;
};

// ---------------------------------------------------------------------------------------------
// Dense graphs of the NME search (on the subsampled affinity, at most about a thousand rows).

Matrix binarisedGraph(const Matrix& affinity, int64_t n, int64_t p) { return denseNeighbourGraph(affinity, n, p); }

// Whether every node is reached from node 0 over non-zero entries.
bool fullyConnected(const Matrix& graph, int64_t n) {
    if (n == 0) return true;
    std::vector<char> seen(static_cast<size_t>(n), 0);
    std::vector<int64_t> queue{0};
    seen[0] = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
        const float* row = graph.data() + queue[head] * n;
        for (int64_t j = 0; j < n; ++j)
            if (!seen[static_cast<size_t>(j)] && row[j] != 0.0f) {
                seen[static_cast<size_t>(j)] = 1;
                queue.push_back(j);
            }
    }
    return static_cast<int64_t>(queue.size()) == n;
}

struct EigenRatio {
    double ratio = 0;  // g_p: the neighbour share over the normalised largest eigengap
    int speakers = 1;
};

// NeMo's getEigRatio: the Laplacian's eigenvalues of the p-graph; the largest gap among the first
// maxSpeakers gives the count, and divided by the largest eigenvalue it normalises the share p / n.
EigenRatio eigenRatio(const Matrix& affinity, int64_t n, int64_t p, int maxSpeakers) {
    Matrix l = graphLaplacian(binarisedGraph(affinity, n, p), n, true);
    std::vector<float> lambdas = symmetricEigenvalues(l, n);
    std::sort(lambdas.begin(), lambdas.end());
    EigenRatio result;
    const int64_t gaps = std::min<int64_t>(maxSpeakers, n - 1);
    if (gaps <= 0) {
        result.ratio = (static_cast<double>(p) / static_cast<double>(n)) / 1e-10;
        return result;
    }
    int64_t best = 0;
    float bestGap = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < gaps; ++i) {
        const float gap = lambdas[static_cast<size_t>(i + 1)] - lambdas[static_cast<size_t>(i)];
        if (gap > bestGap) {
            bestGap = gap;
            best = i;
        }
    }
    result.speakers = static_cast<int>(best + 1);
    const double largest = *std::max_element(lambdas.begin(), lambdas.end());
    const double normalisedGap = static_cast<double>(bestGap) / (largest + 1e-10);
    result.ratio = (static_cast<double>(p) / static_cast<double>(n)) / (normalisedGap + 1e-10);
    return result;
}

// ---------------------------------------------------------------------------------------------
// k-means as NeMo's kmeans_torch: k-means++ seeding with 30 candidates per centre from PyTorch's
// generator seeded with 0, then at most 15 Lloyd steps.

float squaredDistance(const float* a, const float* b, int64_t dim) {
    float sum = 0;
    for (int64_t d = 0; d < dim; ++d) {
        const float diff = a[d] - b[d];
        sum += diff * diff;
    }
    return sum;
}

std::vector<int> kMeans(const Matrix& x, int64_t n, int64_t dim, int64_t k) {
    TorchGenerator random(0);
    Matrix centres(static_cast<size_t>(k * dim));
    const int64_t first = random.randint(n);
    std::copy_n(x.data() + first * dim, dim, centres.data());
    std::vector<float> closest(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) closest[static_cast<size_t>(i)] = squaredDistance(x.data() + i * dim, centres.data(), dim);
    float potential = 0;
    for (float d : closest) potential += d;
    constexpr int kTrials = 30;
    std::vector<float> cumulative(static_cast<size_t>(n));
    std::vector<float> candidateDistances(static_cast<size_t>(kTrials * n));
    for (int64_t c = 1; c < k; ++c) {
        const std::vector<float> draws = random.rand(kTrials);
        double running = 0;
        for (int64_t i = 0; i < n; ++i) {
            running += closest[static_cast<size_t>(i)];
            cumulative[static_cast<size_t>(i)] = static_cast<float>(running);
        }
        std::vector<int64_t> candidates(kTrials);
        std::vector<float> potentials(kTrials);
        for (int t = 0; t < kTrials; ++t) {
            const float value = draws[static_cast<size_t>(t)] * potential;
            const auto at = std::lower_bound(cumulative.begin(), cumulative.end(), value) - cumulative.begin();
            candidates[static_cast<size_t>(t)] = std::min<int64_t>(at, n - 1);
        }
        inference::parallelFor(kTrials, 1, [&](int64_t begin, int64_t end) {
            for (int64_t t = begin; t < end; ++t) {
                const float* candidate = x.data() + candidates[static_cast<size_t>(t)] * dim;
                float* d = candidateDistances.data() + t * n;
                float sum = 0;
                for (int64_t i = 0; i < n; ++i) {
                    d[i] = std::min(closest[static_cast<size_t>(i)], squaredDistance(x.data() + i * dim, candidate, dim));
                    sum += d[i];
                }
                potentials[static_cast<size_t>(t)] = sum;
            }
        });
        const auto best = std::min_element(potentials.begin(), potentials.end()) - potentials.begin();
        potential = potentials[static_cast<size_t>(best)];
        std::copy_n(candidateDistances.data() + best * n, n, closest.data());
        std::copy_n(x.data() + candidates[static_cast<size_t>(best)] * dim, dim, centres.data() + c * dim);
    }

    std::vector<int> labels(static_cast<size_t>(n), 0);
    if (k <= 1 || n <= 1) return labels;
    std::vector<double> sums(static_cast<size_t>(k * dim));
    std::vector<int64_t> counts(static_cast<size_t>(k));
    for (int iteration = 0; iteration < 15; ++iteration) {
        inference::parallelFor(n, 256, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                float best = std::numeric_limits<float>::infinity();
                for (int64_t c = 0; c < k; ++c) {
                    const float d = squaredDistance(x.data() + i * dim, centres.data() + c * dim, dim);
                    if (d < best) {
                        best = d;
                        labels[static_cast<size_t>(i)] = static_cast<int>(c);
                    }
                }
            }
        });
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t c = labels[static_cast<size_t>(i)];
            ++counts[static_cast<size_t>(c)];
            for (int64_t d = 0; d < dim; ++d) sums[static_cast<size_t>(c * dim + d)] += x[static_cast<size_t>(i * dim + d)];
        }
        double shift = 0;
        std::vector<float> centre(static_cast<size_t>(dim));
        for (int64_t c = 0; c < k; ++c) {
            if (counts[static_cast<size_t>(c)] == 0) {
                const int64_t pick = random.randint(n);
                std::copy_n(x.data() + pick * dim, dim, centre.data());
            } else {
                for (int64_t d = 0; d < dim; ++d)
                    centre[static_cast<size_t>(d)] = static_cast<float>(sums[static_cast<size_t>(c * dim + d)] /
                                                                        static_cast<double>(counts[static_cast<size_t>(c)]));
            }
            shift += std::sqrt(static_cast<double>(squaredDistance(centre.data(), centres.data() + c * dim, dim)));
            std::copy(centre.begin(), centre.end(), centres.begin() + c * dim);
        }
        if (shift * shift < 1e-4) break;
    }
    return labels;
}

std::vector<int> renumberByFirstAppearance(const std::vector<int>& labels) {
    std::map<int, int> numbers;
    std::vector<int> result;
    result.reserve(labels.size());
    for (int label : labels) {
        auto [it, added] = numbers.emplace(label, static_cast<int>(numbers.size()));
        result.push_back(it->second);
    }
    return result;
}

int64_t subsampleRatio(int64_t n, int matrixSize) {
    // NeMo's ratio is a float32 quotient truncated, at least 1.
    const auto quotient = static_cast<float>(static_cast<double>(n) / matrixSize);
    return std::max<int64_t>(1, static_cast<int64_t>(quotient));
}

// The NME search of NeMo's NMESC.forward on the subsampled matrix.
detail::NmeResult searchNme(const Matrix& mat, int64_t m, int64_t ratio, int maxSpeakers, double maxRpThreshold, int volume,
                            double fixedShare) {
    std::vector<int64_t> pValues;
    if (fixedShare > 0) {
        pValues = {std::max<int64_t>(static_cast<int64_t>(std::floor(static_cast<float>(static_cast<double>(m) * fixedShare))), 2)};
    } else {
        pValues = detail::neighbourCounts(m, maxRpThreshold, volume);
    }
    std::vector<EigenRatio> ratios(pValues.size());
    const auto scan = [&](int64_t first, int64_t end) {
        for (int64_t k = first; k < end; ++k)
            ratios[static_cast<size_t>(k)] = eigenRatio(mat, m, pValues[static_cast<size_t>(k)], maxSpeakers);
    };
    const auto candidates = static_cast<int64_t>(pValues.size());
    if (m >= 64) inference::parallelFor(candidates, 1, scan);
    else scan(0, candidates);
    size_t best = 0;
    for (size_t k = 1; k < ratios.size(); ++k)
        if (ratios[k].ratio < ratios[best].ratio) best = k;
    size_t chosen = best;
    if (!fullyConnected(binarisedGraph(mat, m, pValues[best]), m)) {
        // NeMo's getMinimumConnection: walk the list checking the graph of the step before; stop one
        // step after the first p that connects the graph (or at the last p).
        bool previousConnected = fullyConnected(binarisedGraph(mat, m, 1), m);
        for (size_t k = 0; k < pValues.size(); ++k) {
            const bool connected = previousConnected;
            chosen = k;
            if (connected) break;
            previousConnected = fullyConnected(binarisedGraph(mat, m, pValues[k]), m);
        }
    }
    detail::NmeResult result;
    result.speakers = ratios[chosen].speakers;
    result.searchedP = pValues[chosen];
    result.neighbours = ratio * pValues[chosen];
    return result;
}

// NeMo's forward_unit_infer on an affinity of n rows: the NME search, the graph, spectral clustering
// into `givenCount` clusters when > 0, else into the anchored count when > 0, else the NME count.
std::vector<int> clusterAffinity(const ScaledAffinity& affinity, const ClusteringSettings& settings, int maxSpeakers,
                                 int givenCount, int enhancedCount) {
    const int64_t n = affinity.size();
    if (n == 0) return {};
    if (n == 1) return {0};
    const int64_t ratio = subsampleRatio(n, settings.nmeMatrixSize);
    int64_t m = 0;
    const Matrix sub = affinity.subsampled(ratio, m);
    detail::NmeResult nme;
    const bool search = n > settings.minSamplesForNmesc;
    nme = searchNme(sub, m, ratio, maxSpeakers, settings.maxRpThreshold, settings.sparseSearchVolume,
                    search ? -1.0 : settings.maxRpThreshold);
    const int64_t k = std::clamp<int64_t>(givenCount > 0 ? givenCount : enhancedCount > 0 ? enhancedCount : nme.speakers, 1, n);
    // One cluster: NeMo's k-means stops before its first step with every label 0.
    if (k == 1) return std::vector<int>(static_cast<size_t>(n), 0);
    const std::vector<float> vectors =
        search ? spectralEmbedding(n, nme.neighbours,
                                   [&](int64_t first, int64_t count, float* out) { affinity.rows(first, count, out); }, k)
               : denseSpectralEmbedding(affinity.dense(), n, -1, k);
    return kMeans(vectors, n, k, k);
}

// NeMo's addAnchorEmb and getEnhancedSpeakerCount.
int anchoredCount(const float* embeddings, int64_t count, int64_t dim) {
    constexpr int kAnchorSpeakers = 3, kAnchorSamples = 10, kTrials = 5;
    constexpr float kSigma = 50;
    std::vector<float> spread(static_cast<size_t>(dim));
    for (int64_t d = 0; d < dim; ++d) {
        double mean = 0;
        for (int64_t i = 0; i < count; ++i) mean += embeddings[i * dim + d];
        mean /= static_cast<double>(count);
        double var = 0;
        for (int64_t i = 0; i < count; ++i) var += (embeddings[i * dim + d] - mean) * (embeddings[i * dim + d] - mean);
        // torch.std: unbiased, NaN for one row (then every anchor is NaN, as in NeMo).
        spread[static_cast<size_t>(d)] = static_cast<float>(std::sqrt(var / static_cast<double>(count - 1)));
    }
    std::vector<int> estimates;
    for (int trial = 0; trial < kTrials; ++trial) {
        TorchGenerator random(static_cast<uint64_t>(trial));
        const int64_t total = kAnchorSpeakers * kAnchorSamples + count;
        Matrix augmented(static_cast<size_t>(total * dim));
        for (int s = 0; s < kAnchorSpeakers; ++s) {
            const std::vector<float> centre = random.randn(dim);
            const std::vector<float> noise = random.randn(kAnchorSamples * dim);  // [samples, dim]
            for (int m = 0; m < kAnchorSamples; ++m) {
                const float* z = noise.data() + m * dim;
                float largest = 0;
                for (int64_t d = 0; d < dim; ++d) largest = std::max(largest, std::fabs(z[d]));
                float* row = augmented.data() + (s * kAnchorSamples + m) * dim;
                for (int64_t d = 0; d < dim; ++d)
                    row[d] = centre[static_cast<size_t>(d)] + kSigma * (spread[static_cast<size_t>(d)] * (z[d] / largest));
            }
        }
        std::copy_n(embeddings, count * dim, augmented.data() + kAnchorSpeakers * kAnchorSamples * dim);
        ScaledAffinity affinity(total);
        affinity.addScale(augmented.data(), total, dim, {}, 1.0, false);
        const int64_t ratio = subsampleRatio(total, 300);
        int64_t m = 0;
        const Matrix sub = affinity.subsampled(ratio, m);
        estimates.push_back(searchNme(sub, m, ratio, static_cast<int>(count), 0.15, 10, -1.0).speakers);
    }
    // The most frequent estimate (the smallest of equally frequent ones), less the anchors.
    std::map<int, int> votes;
    for (int e : estimates) ++votes[e];
    int best = 0, bestVotes = 0;
    for (auto [speakers, n] : votes)
        if (n > bestVotes) {
            best = speakers;
            bestVotes = n;
        }
    return std::max(best - kAnchorSpeakers, 1);
}

// ---------------------------------------------------------------------------------------------
// Long recordings (NeMo's LongFormSpeakerClustering).

// NeMo's calculate_removable_counts.
std::vector<int64_t> removableCounts(std::vector<int64_t> removable, int64_t remain, int64_t clusters) {
    const auto size = static_cast<int64_t>(removable.size());
    std::vector<int64_t> sorted = removable;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> padded{0};
    padded.insert(padded.end(), sorted.begin(), sorted.end());
    padded.push_back(0);
    std::vector<int64_t> order(static_cast<size_t>(size));
    std::iota(order.begin(), order.end(), int64_t{0});
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        return removable[static_cast<size_t>(a)] > removable[static_cast<size_t>(b)];
    });
    std::vector<int64_t> diff(static_cast<size_t>(clusters)), cumulative(static_cast<size_t>(clusters));
    int64_t running = 0;
    for (int64_t i = 0; i < clusters; ++i) {
        diff[static_cast<size_t>(i)] = padded[static_cast<size_t>(i + 1)] - padded[static_cast<size_t>(i)];
        running += (clusters - i) * diff[static_cast<size_t>(i)];
        cumulative[static_cast<size_t>(i)] = running;
    }
    int64_t ind = 0;
    for (ind = 0; ind < clusters; ++ind)
        if (remain < cumulative[static_cast<size_t>(ind)]) break;
    if (ind == clusters) ind = clusters - 1;
    int64_t remainLeft = remain;
    for (int64_t kn = 0; kn < ind; ++kn) {
        for (int64_t a = 0; a < clusters - kn; ++a)
            removable[static_cast<size_t>(order[static_cast<size_t>(a)])] -= diff[static_cast<size_t>(kn)];
        remainLeft -= diff[static_cast<size_t>(kn)] * (clusters - kn);
    }
    const int64_t each = remainLeft / (clusters - ind), extra = remainLeft % (clusters - ind);
    for (int64_t a = 0; a < clusters - ind; ++a) removable[static_cast<size_t>(order[static_cast<size_t>(a)])] -= each;
    for (int64_t a = 0; a < extra; ++a) removable[static_cast<size_t>(order[static_cast<size_t>(a)])] -= 1;
    return removable;
}

struct Reduced {
    Matrix vectors;                                 // the reduced embeddings of all chunks
    std::vector<std::pair<int64_t, int64_t>> runs;  // per (chunk, cluster): its rows in `vectors`
    std::vector<std::vector<int64_t>> bypassed;     // per run: windows kept as they are, in order
    std::vector<std::vector<int64_t>> merged;       // per run: windows averaged into its last row
};

// Over-clusters one chunk and reduces each over-cluster: the vectors most alike are averaged into
// one, the rest kept; normally every over-cluster becomes its average.
void reduceChunk(const float* part, int64_t size, int64_t dim, int64_t offset, const ClusteringSettings& settings,
                 Reduced& out) {
    std::vector<int> labels;
    if (size == 1) {
        labels = {0};
    } else {
        ScaledAffinity affinity(size);
        affinity.addScale(part, size, dim, {}, 1.0, false);
        const int over = static_cast<int>(std::min<int64_t>(settings.chunkClusterCount, size));
        labels = clusterAffinity(affinity, settings, settings.chunkClusterCount, over, -1);
    }
    const int64_t toRemove = std::min<int64_t>(settings.embeddingsPerChunk, size) - settings.chunkClusterCount;
    std::vector<char> seen(static_cast<size_t>(*std::max_element(labels.begin(), labels.end()) + 1), 0);
    for (int l : labels) seen[static_cast<size_t>(l)] = 1;
    const auto distinct = static_cast<int64_t>(std::count(seen.begin(), seen.end(), 1));
    int64_t minimum = (settings.chunkClusterCount + distinct - 1) / distinct;
    // NeMo stops here when fewer distinct clusters came out than the reduction can keep a share of
    // each for; keeping at least one vector of each is what it would otherwise do.
    if (size - toRemove < minimum * distinct) minimum = 1;
    const std::vector<int64_t> quantities = detail::mergeQuantities(toRemove, labels, minimum);

    const Matrix unit = unitRows(part, size, dim, false);
    for (size_t cluster = 0; cluster < quantities.size(); ++cluster) {
        std::vector<int64_t> members;
        for (int64_t i = 0; i < size; ++i)
            if (labels[static_cast<size_t>(i)] == static_cast<int>(cluster)) members.push_back(i);
        const int64_t quantity = quantities[cluster];
        const auto first = static_cast<int64_t>(out.vectors.size()) / dim;
        std::vector<int64_t> bypassed, merged;
        if (quantity > 0) {
            // The quantity + 1 members with the largest summed affinity to the cluster are merged
            // (normally all of them).
            std::vector<std::pair<double, int64_t>> sums;
            for (size_t a = 0; a < members.size() && quantity + 1 < static_cast<int64_t>(members.size()); ++a) {
                double sum = 0;
                for (size_t b = 0; b < members.size(); ++b) {
                    if (a == b) {
                        sum += 1.0;
                        continue;
                    }
                    const float* u = unit.data() + members[a] * dim;
                    const float* v = unit.data() + members[b] * dim;
                    double dot = 0;
                    for (int64_t d = 0; d < dim; ++d) dot += static_cast<double>(u[d]) * v[d];
                    sum += dot;
                }
                sums.emplace_back(-sum, static_cast<int64_t>(a));
            }
            std::stable_sort(sums.begin(), sums.end());
            std::vector<char> chosen(members.size(), sums.empty() ? 1 : 0);
            for (size_t k = 0; k < sums.size() && static_cast<int64_t>(k) <= quantity; ++k)
                chosen[static_cast<size_t>(sums[k].second)] = 1;
            std::vector<double> mean(static_cast<size_t>(dim), 0.0);
            for (size_t a = 0; a < members.size(); ++a) {
                if (chosen[a]) {
                    merged.push_back(offset + members[a]);
                    for (int64_t d = 0; d < dim; ++d) mean[static_cast<size_t>(d)] += part[members[a] * dim + d];
                } else {
                    bypassed.push_back(offset + members[a]);
                    out.vectors.insert(out.vectors.end(), part + members[a] * dim, part + (members[a] + 1) * dim);
                }
            }
            for (double& v : mean) out.vectors.push_back(static_cast<float>(v / static_cast<double>(quantity + 1)));
        } else {
            for (int64_t i : members) {
                bypassed.push_back(offset + i);
                out.vectors.insert(out.vectors.end(), part + i * dim, part + (i + 1) * dim);
            }
        }
        out.runs.emplace_back(first, static_cast<int64_t>(out.vectors.size()) / dim);
        out.bypassed.push_back(std::move(bypassed));
        out.merged.push_back(std::move(merged));
    }
}

std::vector<int> clusterLongForm(const Matrix& embeddings, int64_t count, int64_t dim, const ClusteringSettings& settings) {
    const int64_t perChunk = settings.embeddingsPerChunk;
    const int64_t chunks = (count + perChunk - 1) / perChunk;
    Reduced reduced;
    for (int64_t c = 0; c < chunks; ++c) {
        // The last chunk is the last perChunk windows, overlapping the one before it.
        const int64_t offset = perChunk * (c + 1) > count ? count - perChunk : perChunk * c;
        reduceChunk(embeddings.data() + offset * dim, perChunk, dim, offset, settings, reduced);
    }
    const auto total = static_cast<int64_t>(reduced.vectors.size()) / dim;
    ScaledAffinity affinity(total);
    affinity.addScale(reduced.vectors.data(), total, dim, {}, 1.0, false);
    const std::vector<int> top = clusterAffinity(affinity, settings, settings.maxSpeakers, -1, -1);
    std::vector<int> labels(static_cast<size_t>(count), 0);
    // Later chunks overwrite the overlap, as NeMo unpacks them.
    for (size_t r = 0; r < reduced.runs.size(); ++r) {
        const auto [first, end] = reduced.runs[r];
        if (!reduced.merged[r].empty()) {
            for (int64_t i : reduced.merged[r]) labels[static_cast<size_t>(i)] = top[static_cast<size_t>(end - 1)];
            for (size_t k = 0; k < reduced.bypassed[r].size(); ++k)
                labels[static_cast<size_t>(reduced.bypassed[r][k])] = top[static_cast<size_t>(first) + k];
        } else {
            for (size_t k = 0; k < reduced.bypassed[r].size(); ++k)
                labels[static_cast<size_t>(reduced.bypassed[r][k])] = top[static_cast<size_t>(first) + k];
        }
    }
    return labels;
}

}  // namespace

namespace detail {

std::vector<int64_t> nearestByMiddle(const std::vector<float>& baseStarts, const std::vector<float>& baseEnds,
                                     const std::vector<float>& starts, const std::vector<float>& ends) {
    // NeMo's get_argmin_mat in single precision: the middles are (start + end) / 2, the first of
    // equally near ones wins. Both lists run in time order, so the nearest one only moves forward.
    std::vector<float> middles(starts.size());
    for (size_t j = 0; j < starts.size(); ++j) middles[j] = (starts[j] + ends[j]) / 2.0f;
    std::vector<int64_t> nearest(baseStarts.size(), 0);
    size_t j = 0;
    for (size_t i = 0; i < baseStarts.size() && !middles.empty(); ++i) {
        const float m = (baseStarts[i] + baseEnds[i]) / 2.0f;
        while (j + 1 < middles.size() && std::fabs(middles[j + 1] - m) < std::fabs(middles[j] - m)) ++j;
        nearest[i] = static_cast<int64_t>(j);
    }
    return nearest;
}

std::vector<int64_t> neighbourCounts(int64_t n, double share, int volume) {
    const auto largest =
        std::max<int64_t>(static_cast<int64_t>(std::floor(static_cast<float>(static_cast<double>(n) * share))), 2);
    const int64_t searched = std::max<int64_t>(std::min<int64_t>(largest, volume), 2);
    const int64_t steps = std::min(largest, searched);
    std::vector<int64_t> values;
    // torch.linspace(1, largest, steps) truncated; exact in integers (checked against PyTorch).
    for (int64_t k = 0; k < steps; ++k) values.push_back(1 + k * (largest - 1) / (steps - 1));
    return values;
}

NmeResult normalisedMaximumEigengap(const std::vector<float>& affinity, int64_t n, int maxSpeakers, double maxRpThreshold,
                                    int volume, int matrixSize, double fixedShare) {
    const int64_t ratio = subsampleRatio(n, matrixSize);
    const int64_t m = (n + ratio - 1) / ratio;
    Matrix sub(static_cast<size_t>(m * m));
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < m; ++j)
            sub[static_cast<size_t>(i * m + j)] = affinity[static_cast<size_t>(i * ratio * n + j * ratio)];
    return searchNme(sub, m, ratio, maxSpeakers, maxRpThreshold, volume, fixedShare);
}

int enhancedSpeakerCount(const float* embeddings, int64_t count, int64_t dim) {
    return anchoredCount(embeddings, count, dim);
}

std::vector<int> spectralClusters(const std::vector<float>& affinity, int64_t n, int64_t p, int k) {
    const std::vector<float> vectors = p > 0
        ? spectralEmbedding(n, p, [&](int64_t first, int64_t count, float* out) {
              std::copy_n(affinity.data() + first * n, count * n, out);
          }, k)
        : denseSpectralEmbedding(affinity, n, -1, k);
    return kMeans(vectors, n, k, k);
}

std::vector<int64_t> mergeQuantities(int64_t toRemove, const std::vector<int>& labels, int64_t minPerCluster) {
    const auto total = static_cast<int64_t>(labels.size());
    if (toRemove > total - 1) throw std::invalid_argument("too many vectors to remove");
    int64_t remain = total - toRemove;
    const int largest = labels.empty() ? -1 : *std::max_element(labels.begin(), labels.end());
    std::vector<int64_t> frequency(static_cast<size_t>(largest + 1), 0);
    for (int l : labels) ++frequency[static_cast<size_t>(l)];
    int64_t clusters = 0;
    for (int64_t f : frequency) clusters += f > 0;
    if (remain < minPerCluster * clusters) throw std::invalid_argument("too few vectors left for every cluster");
    std::vector<int64_t> removable(frequency.size());
    for (size_t c = 0; c < frequency.size(); ++c) {
        const int64_t kept = std::min(minPerCluster, frequency[c]);
        remain -= kept;
        removable[c] = frequency[c] - kept;
    }
    std::vector<int64_t> result = removableCounts(removable, remain, clusters);
    int64_t sum = 0;
    for (int64_t r : result) sum += r;
    if (sum != toRemove) throw std::logic_error("the reduction does not add up");
    return result;
}

std::vector<float> fusedAffinity(const std::vector<ScaleEmbeddings>& scales, int64_t dim) {
    const ScaleEmbeddings& base = scales.back();
    ScaledAffinity affinity(base.count());
    for (const ScaleEmbeddings& s : scales)
        affinity.addScale(s.embeddings.data(), s.count(), dim, nearestByMiddle(base.starts, base.ends, s.starts, s.ends),
                          s.weight, true);
    return affinity.dense();
}

std::vector<std::vector<float>> torchRandn(uint64_t seed, const std::vector<int64_t>& counts) {
    TorchGenerator random(seed);
    std::vector<std::vector<float>> out;
    for (int64_t count : counts) out.push_back(random.randn(count));
    return out;
}

std::pair<int64_t, std::vector<float>> torchRandintRand(uint64_t seed, int64_t n, int64_t count) {
    TorchGenerator random(seed);
    const int64_t index = random.randint(n);
    return {index, random.rand(count)};
}

}  // namespace detail

std::vector<float> cosineAffinity(const float* embeddings, int64_t count, int64_t dim) {
    if (count == 1) return {1.0f};
    ScaledAffinity affinity(count);
    affinity.addScale(embeddings, count, dim, {}, 1.0, false);
    return affinity.dense();
}

std::vector<int> clusterScales(const std::vector<ScaleEmbeddings>& scales, int64_t dim, const ClusteringSettings& settings) {
    if (scales.empty()) throw std::invalid_argument("no scale to cluster");
    if (settings.chunkClusterCount <= settings.maxSpeakers || settings.chunkClusterCount >= settings.embeddingsPerChunk)
        throw std::invalid_argument("the chunk cluster count must lie between the most speakers and the chunk size");
    int64_t largest = 0;
    for (const ScaleEmbeddings& s : scales) {
        if (static_cast<int64_t>(s.embeddings.size()) != s.count() * dim || s.ends.size() != s.starts.size())
            throw std::invalid_argument("a scale's embeddings and times differ in count");
        if (s.count() == 0 && scales.back().count() > 0) throw std::invalid_argument("a scale without windows");
        largest = std::max(largest, s.count());
    }
    const ScaleEmbeddings& base = scales.back();
    const int64_t n = base.count();
    if (n == 0) return {};
    if (n == 1) return {0};

    // For each base window, the window of each scale whose middle is nearest.
    std::vector<std::vector<int64_t>> maps;
    for (const ScaleEmbeddings& s : scales) maps.push_back(detail::nearestByMiddle(base.starts, base.ends, s.starts, s.ends));

    if (largest > settings.embeddingsPerChunk) {
        // One vector per base window: the weighted sum of its scales' embeddings.
        Matrix interpolated(static_cast<size_t>(n * dim), 0.0f);
        for (size_t s = 0; s < scales.size(); ++s) {
            const auto weight = static_cast<float>(scales[s].weight);
            for (int64_t i = 0; i < n; ++i) {
                const float* e = scales[s].embeddings.data() + maps[s][static_cast<size_t>(i)] * dim;
                float* out = interpolated.data() + i * dim;
                for (int64_t d = 0; d < dim; ++d) out[d] += weight * e[d];
            }
        }
        return renumberByFirstAppearance(clusterLongForm(interpolated, n, dim, settings));
    }

    int enhanced = -1;
    if (n <= std::max(settings.enhancedCountThreshold, settings.minSamplesForNmesc))
        enhanced = anchoredCount(base.embeddings.data(), n, dim);
    ScaledAffinity affinity(n);
    for (size_t s = 0; s < scales.size(); ++s)
        affinity.addScale(scales[s].embeddings.data(), scales[s].count(), dim, std::move(maps[s]), scales[s].weight, true);
    return renumberByFirstAppearance(clusterAffinity(affinity, settings, settings.maxSpeakers, -1, enhanced));
}

std::vector<int> clusterEmbeddings(const float* embeddings, int64_t count, int64_t dim, const ClusteringSettings& settings) {
    ScaleEmbeddings scale;
    scale.embeddings.assign(embeddings, embeddings + count * dim);
    for (int64_t i = 0; i < count; ++i) {
        scale.starts.push_back(static_cast<float>(i));
        scale.ends.push_back(static_cast<float>(i + 1));
    }
    return clusterScales({scale}, dim, settings);
}

}  // namespace platform::diarizer
