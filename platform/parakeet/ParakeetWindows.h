#pragma once
// Long inputs are decoded in windows: fixed-length windows whose middle parts (spans) tile the
// input, each with up to two seconds of context on either side, every boundary on the encoder's
// frame grid. Decoding carries the prediction state from span to span, and a long stretch without
// tokens across a seam is decoded again from a window centred on the seam.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "platform/parakeet/ParakeetNetwork.h"

namespace platform::parakeet {

// A window of the input and the span it decodes, in samples.
struct Window {
    int64_t start = 0, end = 0;
    int64_t spanStart = 0, spanEnd = 0;
    bool operator==(const Window&) const = default;
};

struct WindowSettings {
    int64_t windowSamples = 480000;
    int64_t contextSamples = 32000;
    int64_t gridSamples = 1280;  // samples per encoder frame (hop × subsampling factor)
    int batch = 4;               // windows encoded together
    bool seamRepair = true;
    int64_t minimumSeamGapSamples = 24000;
};

// The windows of an input of `samples` samples: spans tile [0, samples); a window reaches up to
// `contextSamples` before and after its span and is at most `windowSamples` long.
std::vector<Window> planWindows(int64_t samples, const WindowSettings& settings);
// The start of the window that re-decodes a seam: centred on it, on the grid, inside the input.
int64_t repairWindowStart(int64_t seam, int64_t samples, const WindowSettings& settings);

// What decoding in windows needs of the network.
class WindowSource {
public:
    virtual ~WindowSource() = default;
    // Featurises and encodes these windows; decode(i, ...) then works on the i-th of them.
    virtual void encode(const std::vector<Window>& windows) = 0;
    // Encoder frames of the i-th encoded window.
    virtual int64_t frames(size_t i) const = 0;
    // Decodes frames [from, to) of the i-th encoded window, continuing from `state`; token frames
    // are those of the window.
    virtual std::vector<TdtToken> decode(size_t i, int64_t from, int64_t to, TdtState& state) = 0;
};

class CancelledError;

// Decodes an input of `samples` samples window by window. Tokens come back in order, with frames
// of the whole input's grid. Checks `stop` between windows (throwing CancelledError) and reports
// the fraction of windows done; a seam decoded again afterwards reports 1 again, so that a
// caller hears from the repairs too (each encodes a window).
std::vector<TdtToken> decodeInWindows(int64_t samples, const WindowSettings& settings, WindowSource& source,
                                      TdtState& state, std::stop_token stop = {},
                                      const std::function<void(double)>& progress = {});

}  // namespace platform::parakeet
