#include "platform/diarizer/Segmentation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace platform::diarizer {

namespace {

std::vector<TimeSpan> mergeOverlaps(std::vector<TimeSpan> spans) {
    std::sort(spans.begin(), spans.end(), [](const TimeSpan& a, const TimeSpan& b) { return a.start < b.start; });
    std::vector<TimeSpan> merged;
    for (const TimeSpan& s : spans) {
        if (!merged.empty() && s.start <= merged.back().end) merged.back().end = std::max(merged.back().end, s.end);
        else merged.push_back(s);
    }
    return merged;
}

}  // namespace

std::vector<TimeSpan> speechRegions(std::span<const float> probabilities, const VadSettings& settings, double totalSeconds) {
    std::vector<TimeSpan> regions;
    bool speech = false;
    double start = 0;
    for (size_t i = 0; i < probabilities.size(); ++i) {
        const double t = static_cast<double>(i) * settings.frameSeconds;
        if (speech) {
            if (probabilities[i] < settings.offset) {
                if (t > start) regions.push_back({start, t});
                speech = false;
            }
        } else if (probabilities[i] > settings.onset) {
            start = t;
            speech = true;
        }
    }
    if (speech) {
        double end = static_cast<double>(probabilities.size()) * settings.frameSeconds;
        if (totalSeconds > 0) end = std::min(end, totalSeconds);
        if (end > start) regions.push_back({start, end});
    }
    regions = mergeOverlaps(std::move(regions));

    if (settings.minDurationOff > 0 && regions.size() > 1) {
        std::vector<TimeSpan> filled{regions.front()};
        for (size_t i = 1; i < regions.size(); ++i) {
            if (regions[i].start - filled.back().end < settings.minDurationOff) filled.back().end = regions[i].end;
            else filled.push_back(regions[i]);
        }
        regions = std::move(filled);
    }
    if (settings.minDurationOn > 0)
        std::erase_if(regions, [&](const TimeSpan& r) { return r.duration() < settings.minDurationOn; });
    return regions;
}

std::vector<EmbeddingWindow> embeddingWindows(const std::vector<TimeSpan>& regions, const WindowSettings& settings) {
    std::vector<EmbeddingWindow> windows;
    // A small tolerance keeps a region that is a whole number of shifts long from getting a
    // sliver of a window from rounding.
    const double eps = 1e-9;
    for (size_t r = 0; r < regions.size(); ++r) {
        const TimeSpan& region = regions[r];
        const double duration = region.duration();
        if (duration + eps < settings.minRegionSeconds || duration <= 0) continue;
        const double extra = (duration - settings.windowSeconds) / settings.shiftSeconds;
        const int64_t count = extra <= eps ? 1 : static_cast<int64_t>(std::ceil(extra - eps)) + 1;
        for (int64_t k = 0; k < count; ++k) {
            const double start = region.start + static_cast<double>(k) * settings.shiftSeconds;
            const double end = std::min(start + settings.windowSeconds, region.end);
            windows.push_back({{start, end}, r});
        }
    }
    return windows;
}

std::vector<SpeakerSegment> speakerSegments(const std::vector<TimeSpan>& regions,
                                            const std::vector<EmbeddingWindow>& windows, const std::vector<int>& labels) {
    if (labels.size() != windows.size()) throw std::invalid_argument("one label per window is needed");
    struct Piece {
        int label;
        double start, end;
        size_t region;
    };
    std::vector<Piece> pieces;
    for (size_t i = 0; i < windows.size(); ++i) {
        const EmbeddingWindow& w = windows[i];
        const TimeSpan& region = regions.at(w.region);
        const double centre = 0.5 * (w.span.start + w.span.end);
        const bool firstInRegion = i == 0 || windows[i - 1].region != w.region;
        const bool lastInRegion = i + 1 == windows.size() || windows[i + 1].region != w.region;
        const double start = firstInRegion ? region.start
                                           : 0.5 * (centre + 0.5 * (windows[i - 1].span.start + windows[i - 1].span.end));
        const double end = lastInRegion ? region.end : 0.5 * (centre + 0.5 * (windows[i + 1].span.start + windows[i + 1].span.end));
        if (!pieces.empty() && pieces.back().region == w.region && pieces.back().label == labels[i])
            pieces.back().end = end;
        else
            pieces.push_back({labels[i], start, end, w.region});
    }
    std::vector<SpeakerSegment> segments;
    segments.reserve(pieces.size());
    for (const Piece& p : pieces)
        segments.push_back({"speaker_" + std::to_string(p.label), static_cast<float>(p.start), static_cast<float>(p.end)});
    return segments;
}

}  // namespace platform::diarizer
