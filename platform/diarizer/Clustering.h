// Speaker clustering of embeddings without a given speaker count, as NeMo's clustering diarizer does
// it (offline_clustering.py, longform_clustering.py): the cosine affinities of every scale's
// embeddings, min-max scaled and summed with the scales' weights onto the base (finest) scale; the
// normalised maximum eigengap (NME) search over neighbour counts p of a subsampled affinity, which
// gives the binarised neighbour graph and the number of speakers; spectral clustering of that graph
// (k-means on the Laplacian's eigenvectors). A short recording's count comes from its base-scale
// embeddings with three synthetic anchor speakers added. A recording with more base windows than one
// chunk holds is clustered in chunks: each chunk is over-clustered, each over-cluster is reduced to
// its average, and those averages are clustered. The random numbers (anchors, k-means seeding) are
// those of PyTorch's generator with NeMo's seeds, so the same input always gives the same labels.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace platform::diarizer {

struct ClusteringSettings {
    int maxSpeakers = 8;
    // The largest neighbour count tried, as a fraction of the number of embeddings.
    float maxRpThreshold = 0.25f;
    // How many neighbour counts are tried between 1 and the largest.
    int sparseSearchVolume = 30;
    // Up to this many base windows the count comes from the anchored estimate.
    int enhancedCountThreshold = 80;
    // Up to this many embeddings the raw affinity is clustered with a fixed neighbour share.
    int minSamplesForNmesc = 6;
    // The affinity is subsampled to about this size while the neighbour count is searched.
    int nmeMatrixSize = 512;
    // More base windows than this are clustered in chunks of this many...
    int embeddingsPerChunk = 10000;
    // ...each over-clustered into this many clusters (more than maxSpeakers, fewer than a chunk).
    int chunkClusterCount = 50;
};

// The embeddings of one scale: raw (as the speaker model gives them), with the times of their
// windows in single precision, and the scale's weight.
struct ScaleEmbeddings {
    std::vector<float> embeddings;  // [count, dim]
    std::vector<float> starts, ends;
    double weight = 1;
    int64_t count() const { return static_cast<int64_t>(starts.size()); }
};

// One label per base-scale (last) window, 0 .. speakers-1 in order of first appearance; no windows
// give no labels. Throws std::invalid_argument for inconsistent sizes or settings.
std::vector<int> clusterScales(const std::vector<ScaleEmbeddings>& scales, int64_t dim,
                               const ClusteringSettings& settings = {});

// A single scale of `count` embeddings [count, dim] in time order.
std::vector<int> clusterEmbeddings(const float* embeddings, int64_t count, int64_t dim,
                                   const ClusteringSettings& settings = {});

// Row-major [count, count] cosine similarity of the rows of `embeddings` [count, dim] (each row
// divided by its norm plus 3.5e-4), with a diagonal of 1, scaled to 0..1 by its minimum and maximum.
std::vector<float> cosineAffinity(const float* embeddings, int64_t count, int64_t dim);

namespace detail {

// The pieces of the search, exposed for the tests that compare them with NeMo's.

// For each base window, the index of the window (starts, ends) whose middle is nearest to its
// middle, in single precision; the earlier one of two equally near.
std::vector<int64_t> nearestByMiddle(const std::vector<float>& baseStarts, const std::vector<float>& baseEnds,
                                     const std::vector<float>& starts, const std::vector<float>& ends);

// The neighbour counts tried for `n` rows: NeMo's float32 linspace from 1 to max(floor(n * share), 2).
std::vector<int64_t> neighbourCounts(int64_t n, double share, int volume);

struct NmeResult {
    int speakers = 1;
    int64_t neighbours = 1;  // p, scaled back to the whole matrix
    int64_t searchedP = 1;   // p on the subsampled matrix
};
// The NME search on a dense row-major affinity [n, n]; `fixedShare` > 0 tries only that share.
NmeResult normalisedMaximumEigengap(const std::vector<float>& affinity, int64_t n, int maxSpeakers, double maxRpThreshold,
                                    int volume, int matrixSize, double fixedShare = -1);

// The anchored speaker count of raw embeddings [count, dim].
int enhancedSpeakerCount(const float* embeddings, int64_t count, int64_t dim);

// Spectral clustering of the binarised p-neighbour graph of a dense affinity (p <= 0: the affinity
// itself) into k clusters.
std::vector<int> spectralClusters(const std::vector<float>& affinity, int64_t n, int64_t p, int k);

// How many vectors of each over-cluster the long-form reduction removes (NeMo's get_merge_quantity).
std::vector<int64_t> mergeQuantities(int64_t toRemove, const std::vector<int>& labels, int64_t minPerCluster);

// The base scale's fused affinity [n, n] of the scales (embeddings rounded to half precision, each
// scale's cosines min-max scaled, weighted and summed).
std::vector<float> fusedAffinity(const std::vector<ScaleEmbeddings>& scales, int64_t dim);

// PyTorch's generator after torch.manual_seed(seed): successive torch.randn calls of the given
// sizes (float32); torch.randint(0, n, (1,)) followed by torch.rand(count).
std::vector<std::vector<float>> torchRandn(uint64_t seed, const std::vector<int64_t>& counts);
std::pair<int64_t, std::vector<float>> torchRandintRand(uint64_t seed, int64_t n, int64_t count);

}  // namespace detail

}  // namespace platform::diarizer
