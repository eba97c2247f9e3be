#include <gtest/gtest.h>

#include <string>

#include "platform/diarizer/Segmentation.h"

namespace platform::diarizer {
namespace {

// Probabilities from a pattern, one character per 20-ms frame: '#' 0.95 (above onset), '+' 0.7
// (between offset and onset), '.' 0.1 (below offset).
std::vector<float> frames(const std::string& pattern) {
    std::vector<float> p;
    for (char c : pattern) p.push_back(c == '#' ? 0.95f : c == '+' ? 0.7f : 0.1f);
    return p;
}

std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

std::string describe(const std::vector<TimeSpan>& spans) {
    std::string text;
    char buffer[64];
    for (const TimeSpan& s : spans) {
        std::snprintf(buffer, sizeof buffer, "[%.2f,%.2f]", s.start, s.end);
        text += buffer;
    }
    return text;
}

TEST(SegmentationTests, SpeechRegionsFromProbabilities) {
    struct Case {
        const char* name;
        std::string pattern;
        VadSettings settings;
        std::string expected;
    };
    VadSettings noFill;
    noFill.minDurationOff = 0;
    VadSettings dropShort;
    dropShort.minDurationOn = 0.3;
    const std::vector<Case> cases = {
        {"silence", repeat('.', 100), {}, ""},
        {"never above onset", repeat('+', 100), {}, ""},
        {"one region", repeat('.', 10) + repeat('#', 50) + repeat('.', 40), {}, "[0.20,1.20]"},
        {"hysteresis keeps speech between the thresholds",
         repeat('#', 20) + repeat('+', 30) + repeat('.', 50), {}, "[0.00,1.00]"},
        {"rising only to the middle does not start speech", repeat('+', 20) + repeat('#', 10) + repeat('.', 10), {},
         "[0.40,0.60]"},
        {"speech to the end", repeat('.', 50) + repeat('#', 50), {}, "[1.00,2.00]"},
        {"short pause filled", repeat('#', 50) + repeat('.', 25) + repeat('#', 50), {}, "[0.00,2.50]"},
        {"long pause kept", repeat('#', 50) + repeat('.', 30) + repeat('#', 50), {}, "[0.00,1.00][1.60,2.60]"},
        {"without filling", repeat('#', 50) + repeat('.', 5) + repeat('#', 50), noFill, "[0.00,1.00][1.10,2.10]"},
        {"short speech dropped after filling",
         repeat('#', 10) + repeat('.', 50) + repeat('#', 10) + repeat('.', 10) + repeat('#', 10) + repeat('.', 50),
         dropShort, "[1.20,1.80]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(speechRegions(frames(c.pattern), c.settings)), c.expected);
    }
}

TEST(SegmentationTests, RegionEndsAtTheAudioEnd) {
    EXPECT_EQ(describe(speechRegions(frames(repeat('#', 100)), {}, 1.99)), "[0.00,1.99]");
}

TEST(SegmentationTests, WindowsInsideRegions) {
    struct Case {
        TimeSpan region;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{0.0, 0.4}, ""},                                          // too short for a window
        {{1.0, 1.5}, "[1.00,1.50]"},                               // exactly the minimum
        {{0.0, 1.5}, "[0.00,1.50]"},                               // exactly one window
        {{0.0, 1.6}, "[0.00,1.50][0.75,1.60]"},                    // the last one cut at the end
        {{0.0, 2.25}, "[0.00,1.50][0.75,2.25]"},                   // a whole number of shifts
        {{2.0, 5.0}, "[2.00,3.50][2.75,4.25][3.50,5.00]"},
    };
    for (const Case& c : cases) {
        std::vector<TimeSpan> spans;
        for (const EmbeddingWindow& w : embeddingWindows({c.region}, {})) spans.push_back(w.span);
        EXPECT_EQ(describe(spans), c.expected) << describe({c.region});
    }
}

TEST(SegmentationTests, SegmentsFromWindowLabels) {
    const std::vector<TimeSpan> regions = {{0.0, 3.0}, {4.0, 4.6}, {6.0, 7.5}};
    const std::vector<EmbeddingWindow> windows = embeddingWindows(regions, {});
    ASSERT_EQ(windows.size(), 5u);  // 0-1.5, 0.75-2.25, 1.5-3.0, 4.0-4.6, 6.0-7.5
    const std::vector<SpeakerSegment> segments = speakerSegments(regions, windows, {0, 0, 1, 1, 0});
    const std::vector<SpeakerSegment> expected = {
        {"speaker_0", 0.0f, 1.875f},  // two windows merge; the boundary is halfway between centres
        {"speaker_1", 1.875f, 3.0f},
        {"speaker_1", 4.0f, 4.6f},    // same label, another region: not merged over the pause
        {"speaker_0", 6.0f, 7.5f},
    };
    EXPECT_EQ(segments, expected);
    EXPECT_TRUE(speakerSegments({}, {}, {}).empty());
    EXPECT_THROW(speakerSegments(regions, windows, {0}), std::invalid_argument);
}

}  // namespace
}  // namespace platform::diarizer
