#pragma once
// Normally distributed test values, the same for the same seed.

#include <random>
#include <vector>

namespace inference_test {

inline std::vector<float> randomValues(size_t n, float scale, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

}  // namespace inference_test
