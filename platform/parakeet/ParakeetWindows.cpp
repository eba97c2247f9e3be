/*
 * Plans the windows of a long input, decodes them in batches through a WindowSource, and repairs
 * silent seams. decodeInWindows encodes up to batch windows at once and decodes each window's span
 * with the one TdtState carried through, shifting token frames onto the whole input's grid and
 * keeping the state reached at each seam. When seam repair is on, a token-less stretch across a
 * seam that is at least the minimum length is decoded again from a window around the seam,
 * starting from that seam's stored state. The tokens it finds are inserted in frame order.
 */
#include "platform/parakeet/ParakeetWindows.h"

#include <algorithm>

#include "platform/parakeet/ParakeetRecognizer.h"

namespace platform::parakeet {

// Example with the defaults and 1000000 samples: windows [0,480000) with span [0,448000),
// [416000,896000) with span [448000,864000), and [832000,1000000) with its span running to the
// end.
std::vector<Window> planWindows(int64_t samples, const WindowSettings& s) {
    std::vector<Window> plan;
    int64_t spanStart = 0;
    while (spanStart < samples) {
        Window w;
        w.start = std::max<int64_t>(0, spanStart - s.contextSamples);
        w.end = std::min(samples, w.start + s.windowSamples);
        w.spanStart = spanStart;
        // An inner span ends one context before its window's end, floored to the grid; only the
        // window that reaches the input's end keeps its span to the end.
        w.spanEnd = w.end == samples ? samples : (w.end - s.contextSamples) / s.gridSamples * s.gridSamples;
        // Without progress spanStart would never advance. Example: a 64000-sample window with
        // 32000 of context gives span [0,32000), and the next window's span ends at 32000 again.
        if (w.spanEnd <= spanStart) throw RecognizerError("The window settings leave no span to decode");
        plan.push_back(w);
        spanStart = w.spanEnd;
    }
    return plan;
}

int64_t repairWindowStart(int64_t seam, int64_t samples, const WindowSettings& s) {
    // Example: seam 864000, window 480000, grid 1280: 624000 floors to 623360. In a 1000000-sample
    // input that window would pass the end, so the start becomes 520000 floored, 519680.
    int64_t start = std::max<int64_t>(0, seam - s.windowSamples / 2) / s.gridSamples * s.gridSamples;
    if (start + s.windowSamples > samples) start = std::max<int64_t>(0, (samples - s.windowSamples) / s.gridSamples * s.gridSamples);
    return start;
}

std::vector<TdtToken> decodeInWindows(int64_t samples, const WindowSettings& s, WindowSource& source, TdtState& state,
                                      std::stop_token stop, const std::function<void(double)>& progress) {
    const std::vector<Window> plan = planWindows(samples, s);
    const int64_t grid = s.gridSamples;
    std::vector<TdtToken> tokens;
    std::vector<TdtState> seamStates;  // the state each seam was reached with
    const size_t batch = static_cast<size_t>(std::max(1, s.batch));
    for (size_t first = 0; first < plan.size(); first += batch) {
        if (stop.stop_requested()) throw CancelledError("The transcription was cancelled");
        const size_t count = std::min(batch, plan.size() - first);
        source.encode(std::vector<Window>(plan.begin() + static_cast<std::ptrdiff_t>(first),
                                          plan.begin() + static_cast<std::ptrdiff_t>(first + count)));
        for (size_t i = 0; i < count; ++i) {
            const Window& w = plan[first + i];
            const int64_t frames = source.frames(i);
            // Example: window [416000,896000) with span [448000,864000) and grid 1280 decodes
            // frames 25 to 350; its tokens shift by 325 frames onto the whole input.
            const int64_t from = (w.spanStart - w.start) / grid;
            // The last span runs to the window's final frame; the others are capped at the frames
            // the encoder produced.
            const int64_t to = w.spanEnd == samples ? frames : std::min((w.spanEnd - w.start) / grid, frames);
            for (const TdtToken& t : source.decode(i, from, to, state)) {
                tokens.push_back({t.id, t.frame + w.start / grid, t.duration});
            }
            // seamStates[i] is the state reached at the end of span i, the seam with span i+1; a
            // repair starts from a copy of it.
            seamStates.push_back(state);
            if (progress) progress(static_cast<double>(first + i + 1) / static_cast<double>(plan.size()));
            // Within a batch stop is checked between windows; after a batch's last window the
            // outer loop checks it.
            if (i + 1 < count && stop.stop_requested()) throw CancelledError("The transcription was cancelled");
        }
    }
    if (!s.seamRepair) return tokens;
    // The stretch without tokens across seam i, in frames, as the tokens stand.
    const auto gapAt = [&](size_t i) {
        // lower_bound relies on tokens being in frame order. Example: a token at frame 340 lasting
        // 2 and the next at 370 leave 28 frames, 35840 samples at grid 1280, which is long enough
        // for the 24000 default.
        const int64_t seam = plan[i].spanEnd / grid;
        auto after = std::lower_bound(tokens.begin(), tokens.end(), seam,
                                      [](const TdtToken& t, int64_t f) { return t.frame < f; });
        const int64_t gapStart = after == tokens.begin()
                                     ? plan[i].spanStart / grid
                                     : std::prev(after)->frame + std::max(std::prev(after)->duration, 1);
        const int64_t gapEnd = after == tokens.end() ? plan[i + 1].spanEnd / grid : after->frame;
        return std::pair<int64_t, int64_t>(gapStart, gapEnd);
    };
    const auto longEnough = [&](std::pair<int64_t, int64_t> gap) {
        return (gap.second - gap.first) * grid >= s.minimumSeamGapSamples;
    };
    // A repair adds tokens only inside its own gap, so it can shorten the gaps of the seams after it
    // but never lengthen one: the seams whose gaps are long enough now are all that can need a
    // repair. Their windows are encoded in batches, as the plan's are (one window at a time opens
    // more and smaller loops on the shared threads), and each seam is judged again, in order, with
    // the repairs before it in place, before its window is decoded.
    std::vector<size_t> seams;
    for (size_t i = 0; i + 1 < plan.size(); ++i)
        if (longEnough(gapAt(i))) seams.push_back(i);
    for (size_t first = 0; first < seams.size(); first += batch) {
        if (stop.stop_requested()) throw CancelledError("The transcription was cancelled");
        const size_t count = std::min(batch, seams.size() - first);
        std::vector<Window> windows;
        for (size_t k = 0; k < count; ++k) {
            Window w;
            w.start = repairWindowStart(plan[seams[first + k]].spanEnd, samples, s);
            w.end = std::min(samples, w.start + s.windowSamples);
            // A repair window's span is the whole window; the gap bounds below limit what is
            // actually decoded.
            w.spanStart = w.start;
            w.spanEnd = w.end;
            windows.push_back(w);
        }
        source.encode(windows);
        for (size_t k = 0; k < count; ++k) {
            if (k > 0 && stop.stop_requested()) throw CancelledError("The transcription was cancelled");
            if (progress) progress(1.0);
            const size_t i = seams[first + k];
            const auto [gapStart, gapEnd] = gapAt(i);
            if (!longEnough({gapStart, gapEnd})) continue;
            const int64_t base = windows[k].start / grid;
            // The gap is clipped to the frames the repair window holds and made relative to its
            // start.
            const int64_t from = std::max(gapStart, base) - base;
            const int64_t to = std::min(gapEnd, base + source.frames(k)) - base;
            if (to <= from) continue;
            // A copy, so repairs never change the caller's state; offset and symbols restart as
            // they do for a new input.
            TdtState repair = seamStates[i];
            repair.offset = 0;
            repair.symbols = 0;
            std::vector<TdtToken> found;
            for (const TdtToken& t : source.decode(k, from, to, repair)) found.push_back({t.id, t.frame + base, t.duration});
            if (found.empty()) continue;
            auto at = std::lower_bound(tokens.begin(), tokens.end(), found.front().frame,
                                       [](const TdtToken& t, int64_t f) { return t.frame <= f; });
            tokens.insert(at, found.begin(), found.end());
        }
    }
    return tokens;
}

}  // namespace platform::parakeet
