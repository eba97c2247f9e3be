// The time bookkeeping of the diarizer: speech regions from per-frame speech probabilities, the
// embedding windows inside them, and speaker segments from the windows' labels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::diarizer {

struct TimeSpan {
    double start = 0;
    double end = 0;
    double duration() const { return end - start; }
    friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

struct VadSettings {
    double frameSeconds = 0.02;  // one probability per frame
    double onset = 0.9;          // speech starts when the probability rises above this...
    double offset = 0.5;         // ...and ends when it falls below this
    double minDurationOn = 0.0;  // shorter speech is dropped (after the pauses are filled)
    double minDurationOff = 0.6; // shorter pauses between speech are filled
};

// Speech regions, sorted and disjoint: hysteresis between onset and offset, then short pauses
// filled, then short speech dropped. `totalSeconds` (when > 0) bounds the last region.
std::vector<TimeSpan> speechRegions(std::span<const float> probabilities, const VadSettings& settings,
                                    double totalSeconds = 0);

struct WindowSettings {
    double windowSeconds = 1.5;
    double shiftSeconds = 0.75;
    double minRegionSeconds = 0.5;  // shorter regions get no window
};

struct EmbeddingWindow {
    TimeSpan span;
    size_t region = 0;  // index into the regions
};

// Windows of windowSeconds every shiftSeconds from each region's start; the last window of a
// region ends at the region's end (so it may be shorter); a region of minRegionSeconds or more
// gets at least one window.
std::vector<EmbeddingWindow> embeddingWindows(const std::vector<TimeSpan>& regions, const WindowSettings& settings);

struct SpeakerSegment {
    std::string speaker;
    float start = 0;
    float end = 0;
    friend bool operator==(const SpeakerSegment&, const SpeakerSegment&) = default;
};

// Each window owns the stretch around its middle up to halfway to its neighbours (its middle
// shift's worth for full windows), and the start or end of its region when it is the first or
// last there; consecutive stretches of one label in one region merge. Labels read "speaker_<n>".
std::vector<SpeakerSegment> speakerSegments(const std::vector<TimeSpan>& regions,
                                            const std::vector<EmbeddingWindow>& windows, const std::vector<int>& labels);

}  // namespace platform::diarizer
