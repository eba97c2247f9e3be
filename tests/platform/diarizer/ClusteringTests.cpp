/*
 * Tests speaker clustering of embedding windows using synthetic speakers whose true labels are
 * known. A result must have the right number of clusters and put every window in its speaker's
 * cluster up to a renaming. The cases vary speaker count, very unequal shares, two close
 * directions, zero or one window, repeated runs and a large input. The cosine affinity matrix is
 * checked separately.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/diarizer/Clustering.h"
#include "platform/diarizer/SyntheticEmbeddings.h"

namespace platform::diarizer {
namespace {

using testing::makeSpeakers;
using testing::SyntheticSet;

// Empty when the labels equal the truth up to a renaming of the speakers; else what differs.
std::string compareUpToPermutation(const std::vector<int>& truth, const std::vector<int>& labels) {
    // Keeps the first-seen mapping in both directions and counts a window wrong when either
    // direction disagrees. For truth {0,0,1} and labels {1,1,0} it returns "". For labels {0,0,0}
    // the third window disagrees backward, and the sizes 2 and 1 give "1 clusters for 2 speakers".
    if (truth.size() != labels.size()) return "label count " + std::to_string(labels.size());
    std::map<int, int> forward, backward;
    int wrong = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        auto [f, fAdded] = forward.emplace(truth[i], labels[i]);
        auto [b, bAdded] = backward.emplace(labels[i], truth[i]);
        if (f->second != labels[i] || b->second != truth[i]) ++wrong;
    }
    if (forward.size() != backward.size())
        return std::to_string(backward.size()) + " clusters for " + std::to_string(forward.size()) + " speakers";
    if (wrong) return std::to_string(wrong) + " windows in the wrong cluster";
    return "";
}

int clusterCount(const std::vector<int>& labels) {
    // Assumes labels are numbered from 0 without gaps, so the count is the largest label plus one.
    return labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
}

std::vector<int> cluster(const SyntheticSet& set) { return clusterEmbeddings(set.embeddings.data(), set.count(), set.dim); }

TEST(ClusteringTests, FindsTheNumberOfSpeakersOnTheSphere) {
    for (int k = 1; k <= 7; ++k) {
        for (int64_t perSpeaker : {12, 60}) {
            SCOPED_TRACE("k=" + std::to_string(k) + " windows per speaker " + std::to_string(perSpeaker));
            // Each speaker count gets its own seed, 100 + k, shared by both window counts.
            const SyntheticSet set = makeSpeakers(std::vector<int64_t>(static_cast<size_t>(k), perSpeaker), 100u + k);
            const std::vector<int> labels = cluster(set);
            EXPECT_EQ(clusterCount(labels), k);
            EXPECT_EQ(compareUpToPermutation(set.truth, labels), "");
        }
    }
}

TEST(ClusteringTests, SeparatesSpeakersOfVeryUnequalShare) {
    // Shares differ by up to fifteen times, as in 120 windows against 8.
    const std::vector<std::vector<int64_t>> cases = {{300, 40, 15}, {120, 8}, {500, 100, 60, 30}};
    for (const auto& sizes : cases) {
        SCOPED_TRACE("speakers " + std::to_string(sizes.size()) + " first " + std::to_string(sizes[0]));
        const SyntheticSet set = makeSpeakers(sizes, 7);
        const std::vector<int> labels = cluster(set);
        EXPECT_EQ(clusterCount(labels), static_cast<int>(sizes.size()));
        EXPECT_EQ(compareUpToPermutation(set.truth, labels), "");
    }
}

TEST(ClusteringTests, KeepsTwoCloseSpeakersApart) {
    // Two directions whose cosine is 0.5, with windows that stay close to their own direction.
    const int64_t dim = 192;
    std::vector<float> a(dim, 0.0f), b(dim, 0.0f);
    a[0] = 1.0f;
    b[0] = 0.5f;
    // Since 0.5² + 0.75 = 1, b has unit length and its dot product with a is 0.5.
    b[1] = std::sqrt(0.75f);
    const SyntheticSet set = makeSpeakers({90, 70}, 3, 0.35, dim, 7, {a, b});
    const std::vector<int> labels = cluster(set);
    EXPECT_EQ(clusterCount(labels), 2);
    EXPECT_EQ(compareUpToPermutation(set.truth, labels), "");
}

TEST(ClusteringTests, HandlesNoWindowAndOneWindow) {
    // Zero windows from a null pointer give an empty label list.
    EXPECT_TRUE(clusterEmbeddings(nullptr, 0, 192).empty());
    const SyntheticSet one = makeSpeakers({1}, 1);
    EXPECT_EQ(cluster(one), std::vector<int>{0});
    const SyntheticSet two = makeSpeakers({1, 1}, 2);
    // For two single windows only the length of the result is checked, not how many clusters it
    // has.
    EXPECT_EQ(cluster(two).size(), 2u);
}

TEST(ClusteringTests, GivesTheSameLabelsEveryTime) {
    const SyntheticSet set = makeSpeakers({40, 30, 20}, 11);
    // Two runs on the same input must give identical labels, not merely equal ones up to renaming.
    EXPECT_EQ(cluster(set), cluster(set));
}

TEST(ClusteringTests, ClustersUpToTenThousandWindowsWhole) {
    // 4100 windows of five speakers of very unequal share: one piece (chunks only start above
    // 10,000), where chunks of 2,000 lost the smallest speaker.
    const SyntheticSet set = makeSpeakers({2500, 800, 400, 250, 150}, 18);
    const std::vector<int> labels = cluster(set);
    EXPECT_EQ(clusterCount(labels), 5);
    EXPECT_EQ(compareUpToPermutation(set.truth, labels), "");
}

TEST(ClusteringTests, AffinityIsScaledCosineWithUnitDiagonal) {
    const float e[] = {1, 0, 0, 1, -1, 0};
    // The three 2-D embeddings (1,0), (0,1) and (-1,0) give a 3×3 row-major matrix. So m[1] is
    // pair (0,1), m[2] is pair (0,2) and m[4] is the diagonal entry (1,1). Scaling by (cos + 1) /
    // 2 maps 0 to 0.5 and -1 to 0.
    const std::vector<float> m = cosineAffinity(e, 3, 2);
    // Cosines 0 and -1 (almost: the norms carry NeMo's guard of 3.5e-4) scale to 0.5 and 0.
    EXPECT_FLOAT_EQ(m[0], 1.0f);
    EXPECT_NEAR(m[1], 0.5f, 1e-3);
    EXPECT_NEAR(m[2], 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(m[4], 1.0f);
}

}  // namespace
}  // namespace platform::diarizer
