#include "platform/diarizer/Segmentation.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <system_error>
#include <stdexcept>

namespace platform::diarizer {

namespace {

// x rounded to `decimals` decimal places the way Python's round() and its "%.Nf" formatting do:
// from the exact binary value, ties to even (and whatever the locale).
double decimalRound(double x, int decimals) {
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, decimals);
    double value = x;
    if (written.ec == std::errc()) std::from_chars(text, written.ptr, value);
    return value;
}

struct Segment {
    float start, end;  // NeMo keeps the VAD's segments in a single-precision tensor
};

// Hysteresis between onset and offset over the frames (NeMo's `binarization` without padding).
// Speech still running at the last frame ends at that frame's time.
std::vector<Segment> binarize(const std::vector<float>& p, const VadSettings& s) {
    const auto onset = static_cast<float>(s.onset), offset = static_cast<float>(s.offset);
    std::vector<Segment> segments;
    bool speech = false;
    double start = 0;
    size_t i = 0;
    for (i = 0; i < p.size(); ++i) {
        const double t = static_cast<double>(i) * s.frameSeconds;
        if (speech) {
            if (p[i] < offset) {
                if (t > std::max(0.0, start)) segments.push_back({static_cast<float>(start), static_cast<float>(t)});
                start = t;
                speech = false;
            }
        } else if (p[i] > onset) {
            start = t;
            speech = true;
        }
    }
    if (speech) {
        const double last = static_cast<double>(i - 1) * s.frameSeconds;
        segments.push_back({static_cast<float>(std::max(0.0, start)), static_cast<float>(last)});
    }
    return segments;
}

// Sorted segments whose end reaches the next one's start become one (NeMo's `merge_overlap_segment`).
std::vector<Segment> mergeTouching(std::vector<Segment> segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
    std::vector<Segment> merged;
    for (const Segment& s : segments) {
        if (!merged.empty() && merged.back().end >= s.start) merged.back().end = s.end;
        else merged.push_back(s);
    }
    return merged;
}

// NeMo's `filtering` with speech filtered first: short speech is dropped, then the pauses shorter
// than minDurationOff become speech.
std::vector<Segment> filter(std::vector<Segment> segments, const VadSettings& s) {
    if (segments.empty()) return segments;
    if (s.minDurationOn > 0) {
        const auto minimum = static_cast<float>(s.minDurationOn);
        std::erase_if(segments, [&](const Segment& x) { return !(x.end - x.start >= minimum); });
    }
    if (s.minDurationOff > 0 && !segments.empty()) {
        const auto minimum = static_cast<float>(s.minDurationOff);
        std::vector<Segment> all = segments;
        for (size_t i = 0; i + 1 < segments.size(); ++i) {
            const Segment gap{segments[i].end, segments[i + 1].start};
            if (!(gap.end - gap.start >= minimum)) all.push_back(gap);
        }
        segments = mergeTouching(std::move(all));
    }
    return segments;
}

// NeMo's `fl2int` and `int2fl` at five decimals: single-precision tensors rounded half to even.
int64_t toFifthDecimals(double x) { return static_cast<int64_t>(std::nearbyint(static_cast<float>(x * 1e5))); }
double fromFifthDecimals(int64_t x) {
    const auto v = static_cast<float>(static_cast<double>(x) / 1e5);
    return static_cast<double>(std::nearbyint(v * 1e5f) / 1e5f);
}

}  // namespace

std::vector<TimeSpan> speechRegions(std::span<const float> probabilities, const VadSettings& settings,
                                    double totalSeconds) {
    // The probabilities as NeMo reads them back from its frame files: four decimals.
    std::vector<float> p(probabilities.size());
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<float>(decimalRound(static_cast<double>(probabilities[i]), 4));
    const std::vector<Segment> segments = filter(mergeTouching(binarize(p, settings)), settings);

    // The segment table: start and duration (one 0.01-s unit more than end - start), four decimals.
    std::vector<std::pair<int64_t, int64_t>> ranges;  // in 1e-5 s, the start moved 2 units in
    for (const Segment& s : segments) {
        const double start = decimalRound(static_cast<double>(s.start), 4);
        const float length = (s.end - s.start) + 0.01f;
        const double duration = decimalRound(static_cast<double>(length), 4);
        const int64_t first = toFifthDecimals(start) + 2, last = toFifthDecimals(start + duration);
        if (first < last) ranges.emplace_back(first, last);
    }
    // The manifest's intervals: overlapping ones merge (NeMo sorts starts and ends separately).
    std::vector<std::pair<int64_t, int64_t>> merged;
    if (ranges.size() == 1) {
        merged = ranges;
    } else if (!ranges.empty()) {
        std::vector<int64_t> starts, ends;
        for (const auto& [a, b] : ranges) {
            starts.push_back(a);
            ends.push_back(b);
        }
        std::sort(starts.begin(), starts.end());
        std::sort(ends.begin(), ends.end());
        int64_t start = starts[0], end = ends[0];
        for (size_t i = 1; i < starts.size(); ++i) {
            if (end >= starts[i]) {
                end = std::max(ends[i], end);
            } else {
                merged.emplace_back(start, end);
                start = starts[i];
                end = std::max(ends[i], end);
            }
        }
        merged.emplace_back(start, end);
    }
    // Cut to the recording, then offset and duration at five decimals.
    std::vector<TimeSpan> regions;
    for (const auto& [a, b] : merged) {
        const double start = fromFifthDecimals(a - 2), end = fromFifthDecimals(b);
        if (!(end > 0.0 && totalSeconds > start)) continue;
        const double from = std::max(start, 0.0), to = std::min(end, totalSeconds);
        const TimeSpan region{decimalRound(from, 5), decimalRound(to - from, 5)};
        if (region.duration > 0) regions.push_back(region);
    }
    return regions;
}

std::vector<EmbeddingWindow> embeddingWindows(const std::vector<TimeSpan>& regions, const Scale& scale,
                                              double minWindowSeconds) {
    if (!(scale.windowSeconds > 0) || !(scale.shiftSeconds > 0))
        throw std::invalid_argument("window and shift must be positive");
    std::vector<EmbeddingWindow> windows;
    for (size_t r = 0; r < regions.size(); ++r) {
        const double offset = regions[r].start, duration = regions[r].duration;
        const double sliceEnd = offset + duration;
        const double base = std::ceil((duration - scale.windowSeconds) / scale.shiftSeconds);
        const int64_t slices = base < 0 ? 1 : static_cast<int64_t>(base) + 1;
        double start = offset;
        for (int64_t k = 0; k < slices; ++k) {
            const double end = std::min(start + scale.windowSeconds, sliceEnd);
            const double length = end - start;
            if (length > minWindowSeconds) windows.push_back({{start, length}, r});
            start = offset + static_cast<double>(k + 1) * scale.shiftSeconds;
        }
    }
    return windows;
}

std::vector<SpeakerSegment> speakerSegments(const std::vector<EmbeddingWindow>& windows, const std::vector<int>& labels) {
    if (labels.size() != windows.size()) throw std::invalid_argument("one label per window is needed");
    struct Line {
        double start, end;
        int label;
    };
    std::vector<Line> lines;
    lines.reserve(windows.size());
    for (size_t i = 0; i < windows.size(); ++i)
        lines.push_back({windows[i].stampStart(), windows[i].stampEnd(), labels[i]});
    // Overlapping neighbours meet at the middle of their overlap.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].end > lines[i + 1].start) {
            const double middle = (lines[i + 1].start + lines[i].end) / 2.0;
            lines[i].end = middle;
            lines[i + 1].start = middle;
        }
    }
    std::vector<SpeakerSegment> segments;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && lines[i - 1].end == lines[i].start && lines[i - 1].label == lines[i].label)
            segments.back().end = static_cast<float>(lines[i].end);
        else
            segments.push_back({"speaker_" + std::to_string(lines[i].label), static_cast<float>(lines[i].start),
                                static_cast<float>(lines[i].end)});
    }
    return segments;
}

}  // namespace platform::diarizer
