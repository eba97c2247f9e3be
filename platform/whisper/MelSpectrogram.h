#pragma once
// Whisper's log-mel front end for one 30-second window: periodic Hann window, centred frames with
// reflect padding, power spectrum, Slaney-normalised mel filters on the Slaney mel scale,
// log10 with a floor of 1e-10, the dynamic range limited to 8 (log10 units) below the window's
// maximum, then (x + 4) / 4. The transform runs in double precision, as the reference does.

#include <cstdint>
#include <vector>

namespace platform::whisper {

class MelSpectrogram {
public:
    MelSpectrogram(int melBins, int nFft = 400, int hopLength = 160, int sampleRate = 16000, int windowSamples = 480000);

    int melBins() const { return melBins_; }
    int frames() const { return frames_; }  // windowSamples / hopLength

    // `count` samples (at most one window; fewer are padded with zeros) -> [melBins, frames].
    void compute(const float* samples, int64_t count, float* out);

private:
    int melBins_, nFft_, hop_, windowSamples_, frames_, bins_;
    std::vector<double> filters_;  // [melBins, bins]
    std::vector<double> basis_;    // [nFft, 2 * bins]: Hann-windowed cos and sin
    std::vector<double> framesBuf_;  // [frames, nFft]
    std::vector<double> spectrum_;   // [frames, 2 * bins]
    std::vector<double> power_;      // [frames, bins]
    std::vector<double> mel_;        // [melBins, frames]
    std::vector<double> padded_;
};

}  // namespace platform::whisper
