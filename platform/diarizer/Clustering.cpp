#include "platform/diarizer/Clustering.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>

#include "platform/diarizer/SymmetricEigen.h"
#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"

namespace platform::diarizer {

namespace {

using Matrix = std::vector<float>;  // row-major, square

// A generator whose sequence is the same on every platform (std::mt19937's output is fixed by the
// standard; the distributions are not, so they are written out here).
class Random {
public:
    explicit Random(unsigned seed) : engine_(seed) {}
    double uniform() { return static_cast<double>(engine_() >> 5) * (1.0 / 134217728.0); }
    int64_t below(int64_t n) { return static_cast<int64_t>(uniform() * static_cast<double>(n)) % n; }
    double normal() {
        double u1 = uniform(), u2 = uniform();
        if (u1 < 1e-300) u1 = 1e-300;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    std::mt19937 engine_;
};

// The graph that links every node to its p most similar nodes (itself included), made symmetric
// by averaging with its transpose. p <= 0 keeps the affinity as it is.
Matrix neighbourGraph(const Matrix& affinity, int64_t n, int64_t p) {
    if (p <= 0) return affinity;
    p = std::min(p, n);
    Matrix binary(static_cast<size_t>(n * n), 0.0f);
    std::vector<int64_t> order(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const float* row = affinity.data() + i * n;
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + p, order.end(), [&](int64_t a, int64_t b) {
            return row[a] > row[b] || (row[a] == row[b] && a < b);
        });
        for (int64_t k = 0; k < p; ++k) binary[static_cast<size_t>(order[static_cast<size_t>(k)] * n + i)] = 1.0f;
    }
    Matrix graph(static_cast<size_t>(n * n));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j)
            graph[static_cast<size_t>(i * n + j)] =
                0.5f * (binary[static_cast<size_t>(i * n + j)] + binary[static_cast<size_t>(j * n + i)]);
    return graph;
}

// L = D - X with the diagonal of X taken as zero and D the row sums of |X|.
Matrix laplacian(Matrix x, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        float* row = x.data() + i * n;
        row[i] = 0.0f;
        double degree = 0;
        for (int64_t j = 0; j < n; ++j) degree += std::fabs(row[j]);
        for (int64_t j = 0; j < n; ++j) row[j] = -row[j];
        row[i] = static_cast<float>(degree);
    }
    return x;
}

bool fullyConnected(const Matrix& graph, int64_t n) {
    if (n == 0) return true;
    std::vector<char> seen(static_cast<size_t>(n), 0);
    std::vector<int64_t> queue{0};
    seen[0] = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
        const float* row = graph.data() + queue[head] * n;
        for (int64_t j = 0; j < n; ++j)
            if (!seen[static_cast<size_t>(j)] && row[j] > 0.0f) {
                seen[static_cast<size_t>(j)] = 1;
                queue.push_back(j);
            }
    }
    return static_cast<int64_t>(queue.size()) == n;
}

struct EigenGap {
    int speakers = 1;
    double ratio = 0;  // the largest gap among the first ones, relative to the largest eigenvalue
};

EigenGap eigenGap(const Matrix& graph, int64_t n, int maxSpeakers) {
    Matrix l = laplacian(graph, n);
    std::vector<float> lambdas = symmetricEigenvalues(l, n);
    std::sort(lambdas.begin(), lambdas.end());
    EigenGap result;
    const int64_t gaps = std::min<int64_t>(maxSpeakers, n - 1);
    if (gaps <= 0) return result;
    int64_t best = 0;
    double bestGap = -1;
    for (int64_t i = 0; i < gaps; ++i) {
        const double gap = static_cast<double>(lambdas[static_cast<size_t>(i + 1)]) - lambdas[static_cast<size_t>(i)];
        if (gap > bestGap) {
            bestGap = gap;
            best = i;
        }
    }
    result.speakers = static_cast<int>(best + 1);
    result.ratio = bestGap / (static_cast<double>(lambdas.back()) + 1e-10);
    return result;
}

struct Nme {
    int speakers = 1;
    int64_t neighbours = 2;
};

struct NmeOptions {
    int maxSpeakers = 8;
    double maxRpThreshold = 0.25;
    int sparseSearchVolume = 30;
    double fixedThreshold = -1;  // > 0: try only this share of neighbours
    int nmeMatrixSize = 512;
};

// Normalised maximum eigengap: tries neighbour counts p and keeps the one whose graph shows the
// clearest eigengap for the fewest neighbours; its gap gives the speaker count.
Nme normalisedMaximumEigengap(const Matrix& full, int64_t fullSize, const NmeOptions& options) {
    const int64_t ratio = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(fullSize) / options.nmeMatrixSize));
    const int64_t n = (fullSize + ratio - 1) / ratio;
    Matrix mat(static_cast<size_t>(n * n));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j)
            mat[static_cast<size_t>(i * n + j)] = full[static_cast<size_t>(i * ratio * fullSize + j * ratio)];

    const int64_t minP = 2;
    std::vector<int64_t> pValues;
    int64_t maxN;
    if (options.fixedThreshold > 0) {
        maxN = std::max<int64_t>(static_cast<int64_t>(std::floor(static_cast<double>(n) * options.fixedThreshold)), minP);
        pValues.push_back(maxN);
    } else {
        maxN = std::max<int64_t>(static_cast<int64_t>(std::floor(static_cast<double>(n) * options.maxRpThreshold)), minP);
        const int64_t steps = std::max<int64_t>(std::min<int64_t>(maxN, options.sparseSearchVolume), 2);
        for (int64_t i = 0; i < steps; ++i) {
            const double value = 1.0 + static_cast<double>(maxN - 1) * static_cast<double>(i) / static_cast<double>(steps - 1);
            const auto p = static_cast<int64_t>(value + 1e-9);
            if (pValues.empty() || pValues.back() != p) pValues.push_back(p);
        }
    }

    std::vector<EigenGap> gaps(pValues.size());
    std::vector<double> scores(pValues.size());
    const auto scan = [&](int64_t first, int64_t end) {
        for (int64_t k = first; k < end; ++k) {
            gaps[k] = eigenGap(neighbourGraph(mat, n, pValues[k]), n, options.maxSpeakers);
            scores[k] = (static_cast<double>(pValues[k]) / static_cast<double>(n)) / (gaps[k].ratio + 1e-10);
        }
    };
    const auto candidates = static_cast<int64_t>(pValues.size());
    if (n >= 128) inference::parallelFor(candidates, 1, scan);
    else scan(0, candidates);
    const size_t best = static_cast<size_t>(std::min_element(scores.begin(), scores.end()) - scores.begin());
    int64_t p = pValues[best];
    if (!fullyConnected(neighbourGraph(mat, n, p), n)) {
        // Take the fewest neighbours that connect the whole graph.
        for (int64_t candidate : pValues) {
            p = candidate;
            if (fullyConnected(neighbourGraph(mat, n, candidate), n)) break;
        }
    }
    return {gaps[best].speakers, ratio * p};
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

double squaredDistance(const float* a, const float* b, int64_t dim) {
    double sum = 0;
    for (int64_t d = 0; d < dim; ++d) {
        const double diff = static_cast<double>(a[d]) - b[d];
        sum += diff * diff;
    }
    return sum;
}

// k-means++ seeding (with several candidates per centre, the greediest kept), then Lloyd steps.
std::vector<int> kMeans(const std::vector<float>& x, int64_t n, int64_t dim, int64_t k, unsigned seed) {
    Random random(seed);
    std::vector<float> centres(static_cast<size_t>(k * dim));
    const int64_t first = random.below(n);
    std::copy_n(x.data() + first * dim, dim, centres.data());
    std::vector<double> closest(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) closest[static_cast<size_t>(i)] = squaredDistance(x.data() + i * dim, centres.data(), dim);
    double potential = std::accumulate(closest.begin(), closest.end(), 0.0);
    const int trials = 30;
    std::vector<double> cumulative(static_cast<size_t>(n));
    std::vector<double> candidateDistances(static_cast<size_t>(n));
    std::vector<double> bestDistances(static_cast<size_t>(n));
    for (int64_t c = 1; c < k; ++c) {
        std::partial_sum(closest.begin(), closest.end(), cumulative.begin());
        double bestPotential = -1;
        int64_t bestCandidate = 0;
        for (int t = 0; t < trials; ++t) {
            const double value = random.uniform() * potential;
            auto candidate = static_cast<int64_t>(std::lower_bound(cumulative.begin(), cumulative.end(), value) - cumulative.begin());
            candidate = std::min(candidate, n - 1);
            double sum = 0;
            for (int64_t i = 0; i < n; ++i) {
                const double d = std::min(closest[static_cast<size_t>(i)],
                                          squaredDistance(x.data() + i * dim, x.data() + candidate * dim, dim));
                candidateDistances[static_cast<size_t>(i)] = d;
                sum += d;
            }
            if (bestPotential < 0 || sum < bestPotential) {
                bestPotential = sum;
                bestCandidate = candidate;
                bestDistances.swap(candidateDistances);
            }
        }
        potential = bestPotential;
        closest = bestDistances;
        std::copy_n(x.data() + bestCandidate * dim, dim, centres.data() + c * dim);
    }

    std::vector<int> labels(static_cast<size_t>(n), 0);
    std::vector<double> sums(static_cast<size_t>(k * dim));
    std::vector<int64_t> counts(static_cast<size_t>(k));
    for (int iteration = 0; iteration < 15; ++iteration) {
        for (int64_t i = 0; i < n; ++i) {
            double best = -1;
            for (int64_t c = 0; c < k; ++c) {
                const double d = squaredDistance(x.data() + i * dim, centres.data() + c * dim, dim);
                if (best < 0 || d < best) {
                    best = d;
                    labels[static_cast<size_t>(i)] = static_cast<int>(c);
                }
            }
        }
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t c = labels[static_cast<size_t>(i)];
            ++counts[static_cast<size_t>(c)];
            for (int64_t d = 0; d < dim; ++d) sums[static_cast<size_t>(c * dim + d)] += x[static_cast<size_t>(i * dim + d)];
        }
        double shift = 0;
        for (int64_t c = 0; c < k; ++c) {
            std::vector<float> centre(static_cast<size_t>(dim));
            if (counts[static_cast<size_t>(c)] == 0) {
                const int64_t pick = random.below(n);
                std::copy_n(x.data() + pick * dim, dim, centre.data());
            } else {
                for (int64_t d = 0; d < dim; ++d)
                    centre[static_cast<size_t>(d)] = static_cast<float>(sums[static_cast<size_t>(c * dim + d)] /
                                                                        static_cast<double>(counts[static_cast<size_t>(c)]));
            }
            shift += std::sqrt(squaredDistance(centre.data(), centres.data() + c * dim, dim));
            std::copy(centre.begin(), centre.end(), centres.begin() + c * dim);
        }
        if (shift * shift < 1e-4) break;
    }
    return labels;
}

std::vector<int> spectralClustering(const Matrix& affinity, int64_t n, int64_t k, unsigned seed) {
    k = std::clamp<int64_t>(k, 1, n);
    if (k == 1) return std::vector<int>(static_cast<size_t>(n), 0);
    Matrix l = laplacian(affinity, n);
    std::vector<float> values, vectors;
    smallestEigenpairs(l, n, k, values, vectors);
    return kMeans(vectors, n, k, k, seed);
}

// Adds three synthetic speakers around random directions, estimates the count with them and
// takes them away again: a small input alone gives too weak an eigengap.
int enhancedSpeakerCount(const float* embeddings, int64_t count, int64_t dim) {
    const int anchorSpeakers = 3, anchorSamples = 10, trials = 5;
    const double sigma = 50;
    std::vector<double> spread(static_cast<size_t>(dim));
    for (int64_t d = 0; d < dim; ++d) {
        double mean = 0;
        for (int64_t i = 0; i < count; ++i) mean += embeddings[i * dim + d];
        mean /= static_cast<double>(count);
        double var = 0;
        for (int64_t i = 0; i < count; ++i) var += (embeddings[i * dim + d] - mean) * (embeddings[i * dim + d] - mean);
        spread[static_cast<size_t>(d)] = std::sqrt(var / static_cast<double>(std::max<int64_t>(count - 1, 1)));
    }
    std::map<int, int> votes;
    for (int trial = 0; trial < trials; ++trial) {
        Random random(static_cast<unsigned>(trial));
        const int64_t total = anchorSpeakers * anchorSamples + count;
        std::vector<float> augmented(static_cast<size_t>(total * dim));
        std::vector<double> noise(static_cast<size_t>(dim));
        for (int s = 0; s < anchorSpeakers; ++s) {
            std::vector<double> centre(static_cast<size_t>(dim));
            for (auto& v : centre) v = random.normal();
            for (int m = 0; m < anchorSamples; ++m) {
                double largest = 0;
                for (auto& v : noise) {
                    v = random.normal();
                    largest = std::max(largest, std::fabs(v));
                }
                float* row = augmented.data() + (s * anchorSamples + m) * dim;
                for (int64_t d = 0; d < dim; ++d)
                    row[d] = static_cast<float>(centre[static_cast<size_t>(d)] +
                                                sigma * spread[static_cast<size_t>(d)] * noise[static_cast<size_t>(d)] / largest);
            }
        }
        std::copy_n(embeddings, count * dim, augmented.data() + anchorSpeakers * anchorSamples * dim);
        NmeOptions options;
        options.maxSpeakers = static_cast<int>(count);
        options.maxRpThreshold = 0.15;
        options.sparseSearchVolume = 10;
        options.nmeMatrixSize = 300;
        const Nme nme = normalisedMaximumEigengap(cosineAffinity(augmented.data(), total, dim), total, options);
        ++votes[nme.speakers];
    }
    // The most frequent estimate; the smallest of equally frequent ones.
    int best = 0, bestVotes = 0;
    for (auto [speakers, n] : votes)
        if (n > bestVotes) {
            best = speakers;
            bestVotes = n;
        }
    return std::max(best - anchorSpeakers, 1);
}

std::vector<int> clusterUnit(const float* embeddings, int64_t count, int64_t dim, const ClusteringSettings& settings,
                             int givenCount);

// Over-clusters each chunk, stands each of its clusters for by a number of averaged
// representatives proportional to the cluster's size (so a speaker keeps its share of the
// graph), clusters the representatives of all chunks, and gives every window its
// representative's label.
std::vector<int> clusterLongForm(const float* embeddings, int64_t count, int64_t dim, const ClusteringSettings& settings) {
    std::vector<int64_t> representativeOf(static_cast<size_t>(count));
    std::vector<float> representatives;
    int64_t representativeCount = 0;
    for (int64_t start = 0; start < count; start += settings.embeddingsPerChunk) {
        const int64_t size = std::min<int64_t>(settings.embeddingsPerChunk, count - start);
        const float* part = embeddings + start * dim;
        const int64_t target = std::min<int64_t>(settings.chunkClusterCount, size);
        std::vector<int> labels = size == 1 ? std::vector<int>{0} : clusterUnit(part, size, dim, settings, static_cast<int>(target));
        const int clusters = *std::max_element(labels.begin(), labels.end()) + 1;
        std::vector<std::vector<int64_t>> members(static_cast<size_t>(clusters));
        for (int64_t i = 0; i < size; ++i) members[static_cast<size_t>(labels[static_cast<size_t>(i)])].push_back(i);

        // Representatives per cluster: the proportional share, at least one, the rest of the
        // target going to the largest remainders.
        std::vector<int64_t> share(static_cast<size_t>(clusters), 0);
        std::vector<std::pair<double, int>> remainders;
        int64_t given = 0;
        for (int c = 0; c < clusters; ++c) {
            const auto s = static_cast<int64_t>(members[static_cast<size_t>(c)].size());
            if (s == 0) continue;
            const double exact = static_cast<double>(s) * static_cast<double>(target) / static_cast<double>(size);
            share[static_cast<size_t>(c)] = std::clamp<int64_t>(static_cast<int64_t>(exact), 1, s);
            given += share[static_cast<size_t>(c)];
            remainders.emplace_back(-(exact - std::floor(exact)), c);
        }
        std::sort(remainders.begin(), remainders.end());
        for (const auto& [fraction, c] : remainders) {
            if (given >= target) break;
            if (share[static_cast<size_t>(c)] < static_cast<int64_t>(members[static_cast<size_t>(c)].size())) {
                ++share[static_cast<size_t>(c)];
                ++given;
            }
        }
        // Each representative averages a run of consecutive members of its cluster.
        for (int c = 0; c < clusters; ++c) {
            const auto& list = members[static_cast<size_t>(c)];
            const auto s = static_cast<int64_t>(list.size());
            const int64_t groups = share[static_cast<size_t>(c)];
            for (int64_t g = 0; g < groups; ++g) {
                const int64_t from = g * s / groups, to = (g + 1) * s / groups;
                std::vector<double> sum(static_cast<size_t>(dim), 0.0);
                for (int64_t m = from; m < to; ++m) {
                    const int64_t i = list[static_cast<size_t>(m)];
                    representativeOf[static_cast<size_t>(start + i)] = representativeCount;
                    for (int64_t d = 0; d < dim; ++d) sum[static_cast<size_t>(d)] += part[i * dim + d];
                }
                for (int64_t d = 0; d < dim; ++d)
                    representatives.push_back(static_cast<float>(sum[static_cast<size_t>(d)] / static_cast<double>(to - from)));
                ++representativeCount;
            }
        }
    }
    const std::vector<int> representativeLabels = clusterEmbeddings(representatives.data(), representativeCount, dim, settings);
    std::vector<int> labels(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        labels[static_cast<size_t>(i)] = representativeLabels[static_cast<size_t>(representativeOf[static_cast<size_t>(i)])];
    return labels;
}

// One clustering pass; `givenCount` > 0 fixes the number of clusters (used for over-clustering).
std::vector<int> clusterUnit(const float* embeddings, int64_t count, int64_t dim, const ClusteringSettings& settings,
                             int givenCount) {
    if (count == 0) return {};
    if (count == 1) return {0};
    int enhanced = -1;
    if (givenCount <= 0 && count <= std::max(settings.enhancedCountThreshold, settings.minSamplesForNmesc))
        enhanced = enhancedSpeakerCount(embeddings, count, dim);
    NmeOptions options;
    options.maxSpeakers = givenCount > 0 ? givenCount : settings.maxSpeakers;
    options.maxRpThreshold = settings.maxRpThreshold;
    options.sparseSearchVolume = settings.sparseSearchVolume;
    options.nmeMatrixSize = settings.nmeMatrixSize;
    const Matrix mat = cosineAffinity(embeddings, count, dim);
    Nme nme;
    Matrix graph;
    if (count > settings.minSamplesForNmesc) {
        nme = normalisedMaximumEigengap(mat, count, options);
        graph = neighbourGraph(mat, count, nme.neighbours);
    } else {
        options.fixedThreshold = settings.maxRpThreshold;
        nme = normalisedMaximumEigengap(mat, count, options);
        graph = mat;
    }
    const int speakers = givenCount > 0 ? givenCount : enhanced > 0 ? enhanced : nme.speakers;
    return spectralClustering(graph, count, speakers, settings.kmeansSeed);
}

}  // namespace

std::vector<float> cosineAffinity(const float* embeddings, int64_t count, int64_t dim) {
    std::vector<float> unit(static_cast<size_t>(count * dim));
    for (int64_t i = 0; i < count; ++i) {
        double norm = 0;
        for (int64_t d = 0; d < dim; ++d) norm += static_cast<double>(embeddings[i * dim + d]) * embeddings[i * dim + d];
        const double scale = 1.0 / (std::sqrt(norm) + 1e-3);
        for (int64_t d = 0; d < dim; ++d)
            unit[static_cast<size_t>(i * dim + d)] = static_cast<float>(embeddings[i * dim + d] * scale);
    }
    std::vector<float> similarity(static_cast<size_t>(count * count));
    inference::gemm(false, true, count, count, dim, 1.0f, unit.data(), dim, unit.data(), dim, 0.0f, similarity.data(), count);
    for (int64_t i = 0; i < count; ++i) similarity[static_cast<size_t>(i * count + i)] = 1.0f;
    const auto [low, high] = std::minmax_element(similarity.begin(), similarity.end());
    const float minimum = *low, range = *high - *low;
    for (float& v : similarity) v = range > 0 ? (v - minimum) / range : 1.0f;
    return similarity;
}

std::vector<int> clusterEmbeddings(const float* embeddings, int64_t count, int64_t dim, const ClusteringSettings& settings) {
    if (count > settings.embeddingsPerChunk)
        return renumberByFirstAppearance(clusterLongForm(embeddings, count, dim, settings));
    return renumberByFirstAppearance(clusterUnit(embeddings, count, dim, settings, -1));
}

}  // namespace platform::diarizer
