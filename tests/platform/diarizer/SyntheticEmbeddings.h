#pragma once

// Embeddings of made-up speakers: each speaker is a random direction on the unit sphere, and each
// of its windows that direction plus Gaussian noise, normalised again.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace platform::diarizer::testing {

struct SyntheticSet {
    int64_t dim = 0;
    std::vector<float> embeddings;  // [count, dim]
    std::vector<int> truth;         // the speaker of each window
    int64_t count() const { return static_cast<int64_t>(truth.size()); }
};

inline void normalise(float* v, int64_t dim) {
    double n = 0;
    for (int64_t d = 0; d < dim; ++d) n += static_cast<double>(v[d]) * v[d];
    n = std::sqrt(n);
    for (int64_t d = 0; d < dim; ++d) v[d] = static_cast<float>(v[d] / n);
}

// `sizes[s]` windows for speaker s, in turns of `turn` windows taken round-robin (so speakers
// alternate the way they do in a meeting). `noise` is the per-dimension deviation relative to a
// unit vector's per-dimension size.
inline SyntheticSet makeSpeakers(const std::vector<int64_t>& sizes, unsigned seed, double noise = 0.8,
                                 int64_t dim = 192, int64_t turn = 7, const std::vector<std::vector<float>>& centres = {}) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> gauss;
    SyntheticSet set;
    set.dim = dim;
    std::vector<std::vector<float>> directions = centres;
    while (directions.size() < sizes.size()) {
        std::vector<float> c(static_cast<size_t>(dim));
        for (auto& v : c) v = static_cast<float>(gauss(engine));
        normalise(c.data(), dim);
        directions.push_back(c);
    }
    std::vector<int64_t> left = sizes;
    const double scale = noise / std::sqrt(static_cast<double>(dim));
    bool any = true;
    while (any) {
        any = false;
        for (size_t s = 0; s < sizes.size(); ++s) {
            for (int64_t k = 0; k < turn && left[s] > 0; ++k, --left[s]) {
                any = true;
                std::vector<float> v = directions[s];
                for (auto& x : v) x += static_cast<float>(scale * gauss(engine));
                normalise(v.data(), dim);
                set.embeddings.insert(set.embeddings.end(), v.begin(), v.end());
                set.truth.push_back(static_cast<int>(s));
            }
        }
    }
    return set;
}

}  // namespace platform::diarizer::testing
