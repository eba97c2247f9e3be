// The diarizer's rules against tables that NeMo's own functions computed (nemo_rule_tables.py runs
// them from a NeMo checkout and writes fixtures/nemo-rules.json and nemo-rules.safetensors): speech
// regions, the windows of the six scales, the nearest windows, speaker segments, the neighbour
// counts and the NME search, PyTorch's generator, the anchored count, the long-form reduction, the
// fused affinity, a meeting of known turns and long-form clustering.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/diarizer/Clustering.h"
#include "platform/diarizer/Segmentation.h"
#include "platform/diarizer/SpectralEmbedding.h"
#include "platform/inference/SafeTensors.h"

namespace platform::diarizer {
namespace {

using nlohmann::json;

std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures" / name;
}

const json& tables() {
    static const json parsed = [] {
        std::ifstream in(fixture("nemo-rules.json"));
        return json::parse(in);
    }();
    return parsed;
}

const inference::WeightStore& tensors() {
    static const inference::WeightStore store = inference::WeightStore::openFile(fixture("nemo-rules.safetensors"));
    return store;
}

// [rows, columns] of a stored float32 matrix.
std::vector<float> matrix(const std::string& name, int64_t& rows, int64_t& columns) {
    const inference::Tensor t = tensors().get(name);
    rows = t.dim(0);
    columns = t.dim(1);
    return std::vector<float>(t.data(), t.data() + t.size());
}

std::string describe(const std::vector<TimeSpan>& spans) {
    std::string text;
    char buffer[80];
    for (const TimeSpan& s : spans) {
        std::snprintf(buffer, sizeof buffer, "[%.17g,%.17g]", s.start, s.duration);
        text += buffer;
    }
    return text;
}

std::vector<TimeSpan> spans(const json& pairs) {
    std::vector<TimeSpan> out;
    for (const json& p : pairs) out.push_back({p[0].get<double>(), p[1].get<double>()});
    return out;
}

std::vector<EmbeddingWindow> windowsOf(const json& pairs) {
    std::vector<EmbeddingWindow> out;
    for (const TimeSpan& s : spans(pairs)) out.push_back({s, 0});
    return out;
}

// Whether two labelings split the items the same way (the numbers themselves may differ).
std::string samePartition(const std::vector<int>& expected, const std::vector<int>& actual) {
    if (expected.size() != actual.size()) return "sizes " + std::to_string(actual.size());
    std::map<int, int> forward, backward;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto [f, fNew] = forward.emplace(expected[i], actual[i]);
        const auto [b, bNew] = backward.emplace(actual[i], expected[i]);
        if (f->second != actual[i] || b->second != expected[i]) return "differs first at item " + std::to_string(i);
    }
    return "";
}

TEST(NemoRuleTests, SpeechRegions) {
    for (const json& c : tables()["regions"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        std::vector<float> p;
        for (const json& run : c["pattern"]) p.insert(p.end(), run[1].get<size_t>(), run[0].get<float>());
        VadSettings settings;
        settings.minDurationOn = c["min_on"].get<double>();
        settings.minDurationOff = c["min_off"].get<double>();
        EXPECT_EQ(describe(speechRegions(p, settings, c["total"].get<double>())), describe(spans(c["regions"])));
    }
}

TEST(NemoRuleTests, WindowsOfTheSixScales) {
    const std::vector<TimeSpan> regions = spans(tables()["windows"]["regions"]);
    const std::vector<Scale> scales = WindowSettings{}.scales;
    ASSERT_EQ(scales.size(), tables()["windows"]["scales"].size());
    for (size_t s = 0; s < scales.size(); ++s) {
        const json& c = tables()["windows"]["scales"][s];
        SCOPED_TRACE("scale " + std::to_string(s));
        EXPECT_EQ(scales[s].windowSeconds, c["window"].get<double>());
        EXPECT_EQ(scales[s].shiftSeconds, c["shift"].get<double>());
        std::vector<TimeSpan> ours;
        for (const EmbeddingWindow& w : embeddingWindows(regions, scales[s])) ours.push_back(w.span);
        EXPECT_EQ(describe(ours), describe(spans(c["windows"])));
    }
}

TEST(NemoRuleTests, NearestWindowOfEachScale) {
    const std::vector<TimeSpan> regions = spans(tables()["nearest"]["regions"]);
    const std::vector<Scale> scales = WindowSettings{}.scales;
    const auto stamps = [&](const Scale& scale, std::vector<float>& starts, std::vector<float>& ends) {
        for (const EmbeddingWindow& w : embeddingWindows(regions, scale)) {
            starts.push_back(w.stampStart());
            ends.push_back(w.stampEnd());
        }
    };
    std::vector<float> baseStarts, baseEnds;
    stamps(scales.back(), baseStarts, baseEnds);
    for (size_t s = 0; s < scales.size(); ++s) {
        std::vector<float> starts, ends;
        stamps(scales[s], starts, ends);
        EXPECT_EQ(detail::nearestByMiddle(baseStarts, baseEnds, starts, ends),
                  tables()["nearest"]["nearest"][s].get<std::vector<int64_t>>())
            << "scale " << s;
    }
}

TEST(NemoRuleTests, SpeakerSegmentsFromWindowLabels) {
    for (const json& c : tables()["segments"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::vector<SpeakerSegment> ours = speakerSegments(windowsOf(c["windows"]), c["labels"].get<std::vector<int>>());
        std::vector<SpeakerSegment> expected;
        for (const json& s : c["segments"])
            expected.push_back({"speaker_" + std::to_string(s[2].get<int>()), static_cast<float>(s[0].get<double>()),
                                static_cast<float>(s[1].get<double>())});
        EXPECT_EQ(ours, expected);
    }
}

TEST(NemoRuleTests, NeighbourCountsSearched) {
    for (const json& c : tables()["p_lists"])
        EXPECT_EQ(detail::neighbourCounts(c["n"].get<int64_t>(), c["share"].get<double>(), c["volume"].get<int>()),
                  c["p"].get<std::vector<int64_t>>())
            << "n " << c["n"] << " share " << c["share"];
}

// Affinities whose clearest eigengap lies at a p that leaves the graph in pieces: NeMo moves one p
// step past the first p that connects the graph and counts the speakers there.
TEST(NemoRuleTests, SearchPastADisconnectedGraph) {
    for (const json& c : tables()["nme"]) {
        SCOPED_TRACE(c["matrix"].get<std::string>());
        int64_t n = 0, columns = 0;
        const std::vector<float> mat = matrix(c["matrix"].get<std::string>(), n, columns);
        const detail::NmeResult r = detail::normalisedMaximumEigengap(mat, n, 8, 0.25, 30, 512);
        EXPECT_EQ(r.speakers, c["speakers"].get<int>()) << "the disconnected best p " << c["best_p"] << " counts "
                                                        << c["best_speakers"];
        EXPECT_EQ(r.neighbours, c["p"].get<int64_t>());
    }
}

TEST(NemoRuleTests, PyTorchGenerator) {
    for (const json& c : tables()["torch_random"]) {
        const auto seed = c["seed"].get<uint64_t>();
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto near = [](const std::vector<float>& ours, const std::vector<float>& expected, size_t offset) {
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_NEAR(ours[offset + i], expected[i], 2e-6f * std::max(1.0f, std::fabs(expected[i]))) << "value " << offset + i;
        };
        near(detail::torchRandn(seed, {5})[0], c["randn5"].get<std::vector<float>>(), 0);
        const auto calls = detail::torchRandn(seed, {192, 1920, 37});
        near(calls[0], c["randn192"].get<std::vector<float>>(), 0);
        near(calls[1], c["randn1920_head"].get<std::vector<float>>(), 0);
        near(calls[1], c["randn1920_tail"].get<std::vector<float>>(), 1880);
        near(calls[2], c["randn37"].get<std::vector<float>>(), 0);
        const auto [index, uniform] = detail::torchRandintRand(seed, 1000, 30);
        EXPECT_EQ(index, c["randint1000"].get<int64_t>());
        EXPECT_EQ(uniform, c["rand30"].get<std::vector<float>>());
    }
}

// The anchors are drawn at unit scale while their spread follows the embeddings': NeMo counts on the
// speaker model's raw output, whose scale changes the count.
TEST(NemoRuleTests, AnchoredCountOnRawEmbeddings) {
    for (const json& c : tables()["enhanced"]) {
        SCOPED_TRACE(c["embeddings"].get<std::string>() + ": " + std::to_string(c["speakers"].get<int>()) +
                     " speakers at norm " + std::to_string(c["norm"].get<double>()));
        int64_t n = 0, dim = 0;
        const std::vector<float> e = matrix(c["embeddings"].get<std::string>(), n, dim);
        EXPECT_EQ(detail::enhancedSpeakerCount(e.data(), n, dim), c["count"].get<int>());
    }
}

TEST(NemoRuleTests, LongFormReductionQuantities) {
    for (const json& c : tables()["merge_quantities"])
        EXPECT_EQ(detail::mergeQuantities(c["removed"].get<int64_t>(), c["labels"].get<std::vector<int>>(),
                                          c["minimum"].get<int64_t>()),
                  c["quantities"].get<std::vector<int64_t>>());
}

// Six scales' embeddings over two regions with the times of their windows.
std::vector<ScaleEmbeddings> sixScales(const std::vector<TimeSpan>& regions, const std::string& prefix) {
    std::vector<ScaleEmbeddings> scales;
    const std::vector<Scale> settings = WindowSettings{}.scales;
    for (size_t s = 0; s < settings.size(); ++s) {
        ScaleEmbeddings scale;
        int64_t rows = 0, dim = 0;
        scale.embeddings = matrix(prefix + std::to_string(s), rows, dim);
        for (const EmbeddingWindow& w : embeddingWindows(regions, settings[s])) {
            scale.starts.push_back(w.stampStart());
            scale.ends.push_back(w.stampEnd());
        }
        EXPECT_EQ(scale.count(), rows) << "scale " << s;
        scales.push_back(std::move(scale));
    }
    return scales;
}

TEST(NemoRuleTests, FusedAffinityOfSixScales) {
    const json& c = tables()["fused"];
    const std::vector<ScaleEmbeddings> scales = sixScales(spans(c["regions"]), "fused_scale");
    int64_t n = 0, columns = 0;
    const std::vector<float> expected = matrix("fused", n, columns);
    const std::vector<float> ours = detail::fusedAffinity(scales, c["dim"].get<int64_t>());
    ASSERT_EQ(ours.size(), expected.size());
    float worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - expected[i]));
    EXPECT_LE(worst, 2e-5f);
}

// A 40-s meeting of three voices with known turns: the base scale's labels and the speaker segments
// are NeMo's (speaker changes within a quarter of a second of the turns).
TEST(NemoRuleTests, MeetingOfKnownTurns) {
    const json& c = tables()["meeting"];
    const std::vector<TimeSpan> regions = spans(c["regions"]);
    const std::vector<ScaleEmbeddings> scales = sixScales(regions, "meeting_scale");
    const std::vector<int> labels = clusterScales(scales, 64);
    EXPECT_EQ(samePartition(c["labels"].get<std::vector<int>>(), labels), "");
    std::vector<EmbeddingWindow> base = embeddingWindows(regions, WindowSettings{}.scales.back());
    const std::vector<SpeakerSegment> segments = speakerSegments(base, labels);
    ASSERT_EQ(segments.size(), c["segments"].size());
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].start, static_cast<float>(c["segments"][i][0].get<double>())) << "segment " << i;
        EXPECT_EQ(segments[i].end, static_cast<float>(c["segments"][i][1].get<double>())) << "segment " << i;
    }
}

// Three minutes: some 700 base windows, whose graph is decomposed by the Krylov method.
TEST(NemoRuleTests, LongerMeeting) {
    const json& c = tables()["long_meeting"];
    const std::vector<ScaleEmbeddings> scales = sixScales(spans(c["regions"]), "long_meeting_scale");
    EXPECT_EQ(samePartition(c["labels"].get<std::vector<int>>(), clusterScales(scales, c["dim"].get<int64_t>())), "");
}

// More base windows than a chunk holds: chunks (the last one overlapping the one before), each
// over-clustered and reduced to one average per over-cluster, then those averages clustered. With 50
// over-clusters of a chunk of four speakers, the cut falls among nearly equal eigenvalues: only the
// span of exactly the 50 smallest eigenvectors puts every window in NeMo's over-cluster.
TEST(NemoRuleTests, LongFormClustering) {
    for (const json& c : tables()["long_form"]) {
        SCOPED_TRACE(c["embeddings"].get<std::string>());
        int64_t n = 0, dim = 0;
        const std::vector<float> e = matrix(c["embeddings"].get<std::string>(), n, dim);
        ClusteringSettings settings;
        settings.embeddingsPerChunk = c["per_chunk"].get<int>();
        settings.chunkClusterCount = c["cluster_count"].get<int>();
        const std::vector<int> expected = c["labels"].get<std::vector<int>>();
        const std::vector<int> labels = clusterEmbeddings(e.data(), n, dim, settings);
        EXPECT_EQ(samePartition(expected, labels), "");
    }
}

// One chunk's over-clustering into 50: its Laplacian's 50th and 51st eigenvalues lie a ten-thousandth
// of the spectrum apart. The 50 eigenvalues are NeMo's, and so is every window's over-cluster.
TEST(NemoRuleTests, ChunkWithNearlyEqualEigenvaluesAtTheCut) {
    const json& c = tables()["long_form_chunk"];
    int64_t rows = 0, dim = 0;
    const std::vector<float> e = matrix(c["embeddings"].get<std::string>(), rows, dim);
    const auto n = c["rows"].get<int64_t>();
    const auto k = c["clusters"].get<int64_t>();
    const auto p = c["p"].get<int64_t>();
    const std::vector<float> expected = c["eigenvalues"].get<std::vector<float>>();
    const auto largest = c["largest"].get<double>();
    ASSERT_LT(expected[static_cast<size_t>(k)] - expected[static_cast<size_t>(k - 1)], 2e-4 * largest)
        << "the case needs nearly equal eigenvalues at the cut";
    const std::vector<float> affinity = cosineAffinity(e.data(), n, dim);
    std::vector<float> values;
    detail::krylovSpectralEmbedding(
        n, p, [&](int64_t first, int64_t count, float* out) { std::copy_n(affinity.data() + first * n, count * n, out); }, k,
        &values);
    ASSERT_EQ(values.size(), static_cast<size_t>(k));
    for (int64_t j = 0; j < k; ++j) EXPECT_NEAR(values[static_cast<size_t>(j)], expected[static_cast<size_t>(j)], 1e-5 * largest) << "eigenvalue " << j + 1;
    EXPECT_EQ(samePartition(c["labels"].get<std::vector<int>>(), detail::spectralClusters(affinity, n, p, static_cast<int>(k))), "");
}

// Four tight groups that no neighbour count of the search joins: the graph's zero eigenvalue is
// fourfold, and the anchored count of three cuts through its eigenspace. The three eigenvectors NeMo
// takes are whichever basis of that space the machine's LAPACK returns (PyTorch's eigh gives another
// one under each of OpenBLAS's kernels), and that basis alone decides which two groups merge. What
// every basis gives: each vector is constant on each group, so every group stays whole, and k-means
// with three clusters on the groups' four distinct points leaves three speakers.
TEST(NemoRuleTests, AnchoredCountCutsARepeatedZeroEigenvalue) {
    const json& c = tables()["repeated_null_space"];
    int64_t n = 0, dim = 0;
    const std::vector<float> e = matrix(c["embeddings"].get<std::string>(), n, dim);
    ASSERT_EQ(detail::enhancedSpeakerCount(e.data(), n, dim), c["count"].get<int>());
    ASSERT_EQ(c["count"].get<int>(), 3);
    const std::vector<int> truth = c["truth"].get<std::vector<int>>();
    // "" when the labels keep every group whole and name three speakers.
    const auto wholeGroupsInThree = [&](const std::vector<int>& labels) -> std::string {
        if (labels.size() != truth.size()) return "sizes " + std::to_string(labels.size());
        std::map<int, int> labelOfGroup;
        for (size_t i = 0; i < truth.size(); ++i) {
            if (labelOfGroup.emplace(truth[i], labels[i]).first->second != labels[i])
                return "group " + std::to_string(truth[i]) + " is split at item " + std::to_string(i);
        }
        const size_t speakers = std::set<int>(labels.begin(), labels.end()).size();
        return speakers == 3 ? "" : std::to_string(speakers) + " speakers";
    };
    // NeMo's answer on the machine that made the table has these properties, and so has ours here.
    EXPECT_EQ(wholeGroupsInThree(c["labels"].get<std::vector<int>>()), "");
    EXPECT_EQ(wholeGroupsInThree(clusterEmbeddings(e.data(), n, dim)), "");
}

}  // namespace
}  // namespace platform::diarizer
