#pragma once

// Test helpers: generated tones, and how strongly a frequency is present in a signal.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestu::testing {

inline std::vector<float> makeTone(double frequency, double amplitude, double sampleRate, double seconds,
                                   double phase = 0) {
    std::vector<float> samples(static_cast<size_t>(std::llround(seconds * sampleRate)));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(amplitude *
                                        std::sin(2 * std::numbers::pi * frequency * (double(i) / sampleRate) + phase));
    return samples;
}

// Amplitude of the sine at `frequency` in the samples (Goertzel over the whole span, with a Hann
// window so that a neighbouring tone does not leak in).
inline double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency) {
    if (samples.empty()) return 0;
    const size_t n = samples.size();
    const double w = 2 * std::numbers::pi * frequency / sampleRate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0, windowSum = 0;
    for (size_t i = 0; i < n; ++i) {
        double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1 ? n - 1 : 1));
        windowSum += window;
        double s0 = samples[i] * window + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double real = s1 - s2 * std::cos(w);
    double imaginary = s2 * std::sin(w);
    return 2 * std::sqrt(real * real + imaginary * imaginary) / windowSum;
}

// The median of toneAmplitude over 20 ms pieces: the tone's level where it came through whole.
// A sound server that falls behind on a busy machine (PipeWire's graph missing a cycle) puts a few
// milliseconds of silence in a stream's place now and then, and a starved player leaves a gap: the
// tone after such a break is out of phase with the tone before it, and over a long piece the two
// cancel in part (one break in each quarter of a second took a quarter-second median to half the
// level). A 20 ms piece holds one break or two at most, and the median leaves out the pieces they
// spoil as long as fewer than half of them are. A tone 100 Hz or more away from `frequency` leaks
// into a piece at under 3 % of its amplitude.
inline double typicalToneAmplitude(std::span<const float> samples, double sampleRate, double frequency) {
    const size_t piece = static_cast<size_t>(sampleRate / 50);
    std::vector<double> amplitudes;
    for (size_t at = 0; at + piece <= samples.size(); at += piece)
        amplitudes.push_back(toneAmplitude(samples.subspan(at, piece), sampleRate, frequency));
    if (amplitudes.empty()) return toneAmplitude(samples, sampleRate, frequency);
    std::sort(amplitudes.begin(), amplitudes.end());
    return amplitudes[amplitudes.size() / 2];
}

// The median of the root mean square over quarter-second pieces: how loud a signal is, one
// dropout of the test's own player on a busy machine aside. (A break in a stream takes only its
// own few milliseconds out of a piece's power, whatever the phases on either side of it.)
inline double typicalLevel(std::span<const float> samples, double sampleRate) {
    const size_t piece = static_cast<size_t>(sampleRate / 4);
    std::vector<double> levels;
    for (size_t at = 0; at + piece <= samples.size(); at += piece) {
        double sum = 0;
        for (float s : samples.subspan(at, piece)) sum += double(s) * s;
        levels.push_back(std::sqrt(sum / double(piece)));
    }
    if (levels.empty()) return 0;
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 2];
}

// Where a tone sounds: the first and last moments (seconds from the start of `samples`, to the
// millisecond) at which its amplitude over the 10 ms around them is above half of `level`.
inline std::optional<std::pair<double, double>> toneStretch(std::span<const float> samples, double sampleRate,
                                                            double frequency, double level) {
    const auto window = static_cast<size_t>(sampleRate / 100);
    const auto step = static_cast<size_t>(sampleRate / 1000);
    std::optional<std::pair<double, double>> stretch;
    for (size_t at = 0; at + window <= samples.size(); at += step) {
        if (toneAmplitude(samples.subspan(at, window), sampleRate, frequency) <= level / 2) continue;
        double middle = (double(at) + double(window) / 2) / sampleRate;
        if (!stretch) stretch = std::make_pair(middle, middle);
        stretch->second = middle;
    }
    return stretch;
}

inline double peak(std::span<const float> samples) {
    double p = 0;
    for (float s : samples) p = std::max(p, double(std::fabs(s)));
    return p;
}

// The magnitude that a share `fraction` of the samples stays within.
inline double magnitudeWithin(std::span<const float> samples, double fraction) {
    if (samples.empty()) return 0;
    std::vector<float> magnitudes(samples.size());
    std::transform(samples.begin(), samples.end(), magnitudes.begin(), [](float s) { return std::fabs(s); });
    const auto at = std::min(magnitudes.size() - 1, static_cast<size_t>(fraction * double(magnitudes.size())));
    std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(at), magnitudes.end());
    return magnitudes[at];
}

}  // namespace kestu::testing
