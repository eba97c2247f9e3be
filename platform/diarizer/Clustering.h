// Speaker clustering of embeddings without a given speaker count: cosine affinity, then
// normalised maximum eigengap spectral clustering (NME-SC). The eigengap of a k-nearest-neighbour
// graph's Laplacian picks both the neighbour count and the number of speakers; the spectral
// embedding is clustered by k-means with fixed seeds, so the same input always gives the same
// labels. Small inputs get their count from a run with added synthetic anchor speakers; long inputs
// are first over-clustered chunk by chunk, then their cluster centroids are clustered.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::diarizer {

struct ClusteringSettings {
    int maxSpeakers = 8;
    // The largest neighbour count tried, as a fraction of the number of embeddings.
    float maxRpThreshold = 0.25f;
    // How many neighbour counts are tried between 1 and the largest.
    int sparseSearchVolume = 30;
    // Up to this many embeddings the count comes from the anchored estimate.
    int enhancedCountThreshold = 80;
    // Up to this many embeddings the raw affinity is clustered with a fixed neighbour share.
    int minSamplesForNmesc = 6;
    // The affinity is subsampled to about this size while the neighbour count is searched.
    int nmeMatrixSize = 512;
    // Longer inputs are over-clustered in chunks of this many embeddings...
    int embeddingsPerChunk = 2000;
    // ...into at most this many clusters each.
    int chunkClusterCount = 50;
    unsigned kmeansSeed = 0;
};

// Row-major [count, count] cosine similarity of the rows of `embeddings` [count, dim], with a
// diagonal of 1, scaled to the range 0..1 by its minimum and maximum.
std::vector<float> cosineAffinity(const float* embeddings, int64_t count, int64_t dim);

// One label per embedding, 0 .. speakers-1; no embeddings give no labels.
std::vector<int> clusterEmbeddings(const float* embeddings, int64_t count, int64_t dim,
                                   const ClusteringSettings& settings = {});

}  // namespace platform::diarizer
