#pragma once
// Shared by the Parakeet tests: the fixture folder, file reading and the test audio that
// generate_fixtures.py also computes, and its 16-bit form.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/inference/AudioSamples.h"

namespace parakeet_test {

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(KESTU_SOURCE_DIR) / "tests/platform/parakeet/fixtures" / name;
}

inline std::string readText(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// speech_like() of parakeet_reference.py: a gliding voiced tone with syllable-rate loudness, a
// high partial and white noise from a 31-bit LCG, evaluated in the same order.
inline std::vector<float> speechLike(double seconds, int64_t seed, int sampleRate = 16000) {
    const int64_t n = static_cast<int64_t>(seconds * sampleRate);
    std::vector<float> out(static_cast<size_t>(n));
    uint64_t state = static_cast<uint64_t>(seed);
    const double pi = 3.141592653589793;
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        state = (state * 1103515245ULL + 12345ULL) % 2147483648ULL;
        const double noise = static_cast<double>(state) / 2147483648.0 - 0.5;
        const double f0 = 180.0 + 60.0 * std::sin(2 * pi * 0.7 * t);
        const double env = 0.55 + 0.45 * std::sin(2 * pi * 3.1 * t);
        out[static_cast<size_t>(i)] = static_cast<float>(0.3 * env * std::sin(2 * pi * f0 * t) +
                                                         0.08 * std::sin(2 * pi * 1900.0 * t + 1.0) + 0.06 * noise);
    }
    return out;
}

// Samples rounded to 16 bits, as a recording is held, and the floats those stand for.
struct SixteenBitSamples {
    std::vector<std::int16_t> pcm;
    std::vector<float> floats;
};
inline SixteenBitSamples inSixteenBits(const std::vector<float>& samples) {
    SixteenBitSamples out{std::vector<std::int16_t>(samples.size()), {}};
    std::transform(samples.begin(), samples.end(), out.pcm.begin(), platform::inference::toPcm16);
    platform::inference::AudioSamples(out.pcm).floats(out.floats);
    return out;
}

}  // namespace parakeet_test
