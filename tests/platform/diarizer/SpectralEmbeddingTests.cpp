// The Krylov spectral embedding against the dense decomposition on graphs of the size where the
// diarizer switches between them: both must span the same eigenspace.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/diarizer/SpectralEmbedding.h"
#include "platform/diarizer/SymmetricEigen.h"

namespace platform::diarizer {
namespace {

// An affinity of `groups` groups of points: 1 on the diagonal, `inside` within a group plus noise,
// `across` between groups plus noise.
std::vector<float> groupedAffinity(int64_t n, int groups, float inside, float across, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> a(static_cast<size_t>(n * n));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) {
            const float v = i == j ? 1.0f : ((i % groups) == (j % groups) ? inside : across) + noise(engine);
            a[static_cast<size_t>(i * n + j)] = a[static_cast<size_t>(j * n + i)] = v;
        }
    return a;
}

// The cosines of the principal angles between the spans of two [n, k] bases with orthonormal
// columns: the singular values of A^T B, from the eigenvalues of (A^T B)^T (A^T B).
std::vector<float> principalCosines(const std::vector<float>& a, const std::vector<float>& b, int64_t n, int64_t k) {
    std::vector<double> m(static_cast<size_t>(k * k), 0.0);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t p = 0; p < k; ++p)
            for (int64_t q = 0; q < k; ++q)
                m[static_cast<size_t>(p * k + q)] += static_cast<double>(a[static_cast<size_t>(i * k + p)]) * b[static_cast<size_t>(i * k + q)];
    std::vector<float> g(static_cast<size_t>(k * k));
    for (int64_t p = 0; p < k; ++p)
        for (int64_t q = 0; q < k; ++q) {
            double s = 0;
            for (int64_t r = 0; r < k; ++r) s += m[static_cast<size_t>(r * k + p)] * m[static_cast<size_t>(r * k + q)];
            g[static_cast<size_t>(p * k + q)] = static_cast<float>(s);
        }
    std::vector<float> values = symmetricEigenvalues(g, k);
    for (float& v : values) v = std::sqrt(std::max(v, 0.0f));
    return values;
}

TEST(SpectralEmbeddingTests, KrylovSpansTheDenseEigenspace) {
    struct Case {
        const char* name;
        int64_t n, p;
        int groups, k;
        float inside, across;
    };
    const Case cases[] = {
        {"three groups, no edge between them (a threefold zero eigenvalue)", 600, 40, 3, 3, 0.9f, -0.5f},
        {"four groups with some edges between them", 700, 60, 4, 4, 0.6f, 0.3f},
        {"five groups, two more vectors asked for than there are groups", 650, 30, 5, 7, 0.7f, 0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> affinity = groupedAffinity(c.n, c.groups, c.inside, c.across, static_cast<unsigned>(c.n));
        const AffinityRows rows = [&](int64_t first, int64_t count, float* out) {
            std::copy_n(affinity.data() + first * c.n, count * c.n, out);
        };
        const std::vector<float> dense = denseSpectralEmbedding(affinity, c.n, c.p, c.k);
        std::vector<float> values;
        const std::vector<float> krylov = detail::krylovSpectralEmbedding(c.n, c.p, rows, c.k, &values);
        ASSERT_EQ(krylov.size(), dense.size());
        // The groups' own eigenvectors: the first `groups` of them agree to float precision.
        const int64_t clear = std::min<int64_t>(c.groups, c.k);
        std::vector<float> a(static_cast<size_t>(c.n * clear)), b(a.size());
        for (int64_t i = 0; i < c.n; ++i)
            for (int64_t j = 0; j < clear; ++j) {
                a[static_cast<size_t>(i * clear + j)] = dense[static_cast<size_t>(i * c.k + j)];
                b[static_cast<size_t>(i * clear + j)] = krylov[static_cast<size_t>(i * c.k + j)];
            }
        for (float cosine : principalCosines(a, b, c.n, clear)) EXPECT_GT(cosine, 0.999f);
    }
}

// NeMo's binarised graph is a float16 matrix, and so are the degrees on its Laplacian's diagonal
// (PyTorch sums 2,467 halves and three 1s to 1236.5, stored as 1236): from 1024 on they lose their halves,
// from 2048 on their odd units. A raw affinity's Laplacian stays in single precision.
TEST(SpectralEmbeddingTests, BinarisedGraphDegreesAreHalfPrecision) {
    struct Case {
        int64_t halves, ones;
        float binarised;
    };
    const Case cases[] = {{2047, 0, 1023.5f}, {2467, 3, 1236.0f}, {2475, 0, 1238.0f}, {2049, 1, 1026.0f},
                          {1, 2048, 2048.0f}, {2, 2049, 2050.0f}, {0, 2051, 2052.0f}};
    const int64_t n = 2480;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.halves) + " halves and " + std::to_string(c.ones) + " ones");
        std::vector<float> row(static_cast<size_t>(n), 0.0f);
        for (int64_t j = 0; j < c.halves; ++j) row[static_cast<size_t>(1 + j)] = 0.5f;
        for (int64_t j = 0; j < c.ones; ++j) row[static_cast<size_t>(1 + c.halves + j)] = 1.0f;
        // One row is enough: the Laplacian's first diagonal entry is the first row's sum.
        std::vector<float> x(static_cast<size_t>(n * n), 0.0f);
        std::copy(row.begin(), row.end(), x.begin());
        EXPECT_EQ(graphLaplacian(x, n, true)[0], c.binarised);
        EXPECT_EQ(graphLaplacian(x, n, false)[0], 0.5f * static_cast<float>(c.halves) + static_cast<float>(c.ones));
    }
}

}  // namespace
}  // namespace platform::diarizer
