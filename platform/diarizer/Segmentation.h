// The time bookkeeping of the diarizer, following NeMo's clustering diarizer step by step: speech
// regions from per-frame speech probabilities (vad_utils: binarisation, then short speech dropped,
// then short pauses filled; each region one frame-unit longer; the table's four decimals; the
// manifest's five), the embedding windows of each scale inside them (speaker_utils), and speaker
// segments from the base scale's labels (overlapping windows split at the middle of their overlap).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::diarizer {

// A stretch of the recording as NeMo's manifests hold it: its start and its duration, in seconds.
struct TimeSpan {
    double start = 0;
    double duration = 0;
    double end() const { return start + duration; }
    friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

struct VadSettings {
    double frameSeconds = 0.02;  // one probability per frame
    double onset = 0.9;          // speech starts when the probability rises above this...
    double offset = 0.5;         // ...and ends when it falls below this
    double minDurationOn = 0.0;  // shorter speech is dropped (before the pauses are filled)
    double minDurationOff = 0.6; // shorter pauses between speech are filled
};

// Speech regions, sorted and disjoint, within [0, totalSeconds]. Speech starts at the frame whose
// probability (as four decimals) rises above the onset and ends at the frame where it falls below
// the offset, or at the last frame; speech shorter than minDurationOn is dropped, then pauses
// shorter than minDurationOff are filled; every region then lasts one 0.01-s unit longer.
std::vector<TimeSpan> speechRegions(std::span<const float> probabilities, const VadSettings& settings,
                                    double totalSeconds);

// One scale of embedding windows: their length and shift, and the weight of its affinity.
struct Scale {
    double windowSeconds = 0;
    double shiftSeconds = 0;
    double weight = 1;
};

struct WindowSettings {
    // From the longest to the base (shortest) scale: the meeting configuration's six scales.
    std::vector<Scale> scales = {{3.0, 1.5, 1}, {2.5, 1.25, 1}, {2.0, 1.0, 1}, {1.5, 0.75, 1}, {1.0, 0.5, 1}, {0.5, 0.25, 1}};
    double minWindowSeconds = 0.05;  // windows of this length or shorter are not embedded
};

struct EmbeddingWindow {
    TimeSpan span;
    size_t region = 0;  // index into the regions
    // The window's ends as the clustering sees them (single precision).
    float stampStart() const { return static_cast<float>(span.start); }
    float stampEnd() const { return static_cast<float>(span.end()); }
};

// The windows of one scale: every shiftSeconds from each region's start, windowSeconds long or up
// to the region's end, as many as the region needs to be covered; windows no longer than
// minWindowSeconds are left out.
std::vector<EmbeddingWindow> embeddingWindows(const std::vector<TimeSpan>& regions, const Scale& scale,
                                              double minWindowSeconds = 0.05);

struct SpeakerSegment {
    std::string speaker;
    float start = 0;
    float end = 0;
    friend bool operator==(const SpeakerSegment&, const SpeakerSegment&) = default;
};

// One segment per base window with its label ("speaker_<label>"); where a window overlaps the next,
// both end at the middle of the overlap; touching segments of one label merge.
std::vector<SpeakerSegment> speakerSegments(const std::vector<EmbeddingWindow>& windows, const std::vector<int>& labels);

}  // namespace platform::diarizer
