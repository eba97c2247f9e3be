// What the rule tables (NemoRuleTests) do not reach: empty inputs and inputs the functions refuse.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/diarizer/Segmentation.h"

namespace platform::diarizer {
namespace {

TEST(SegmentationTests, EmptyInputsGiveNothing) {
    EXPECT_TRUE(speechRegions({}, {}, 0.0).empty());
    EXPECT_TRUE(speechRegions({}, {}, 10.0).empty());
    EXPECT_TRUE(embeddingWindows({}, WindowSettings{}.scales.back()).empty());
    EXPECT_TRUE(speakerSegments({}, {}).empty());
}

TEST(SegmentationTests, SpeechPastTheRecordingIsCut) {
    // The probabilities claim two seconds of speech; the recording lasts one.
    const std::vector<float> p(100, 0.95f);
    const std::vector<TimeSpan> regions = speechRegions(p, {}, 1.0);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0], (TimeSpan{0.0, 1.0}));
    EXPECT_TRUE(speechRegions(p, {}, -1.0).empty());
}

TEST(SegmentationTests, RefusesWhatItCannotLayOut) {
    EXPECT_THROW(embeddingWindows({{0.0, 1.0}}, Scale{0.5, 0.0, 1}), std::invalid_argument);
    EXPECT_THROW(embeddingWindows({{0.0, 1.0}}, Scale{0.0, 0.25, 1}), std::invalid_argument);
    const std::vector<EmbeddingWindow> windows = embeddingWindows({{0.0, 2.0}}, WindowSettings{}.scales.back());
    EXPECT_THROW(speakerSegments(windows, {0}), std::invalid_argument);
}

}  // namespace
}  // namespace platform::diarizer
