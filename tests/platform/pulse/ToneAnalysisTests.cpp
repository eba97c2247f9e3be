// The tone measure that the capture's tests judge a real server's sound by, on sound made here:
// the breaks a busy server puts into a stream leave it at the tone's level, while a tone that is
// missing or at a wrong level still shows.
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace kestu::testing;

namespace {

constexpr double rate = 48000;
constexpr std::size_t quantum = 256;  // what PipeWire's graph renders in one cycle here

// Half a second of a 1000 Hz tone at 0.4 with `quantum` samples of silence at each of the
// moments (seconds). Held up, the tone goes on after the silence where it stopped (a starved
// player); lost, the silence stands in for that much of the tone (a server that missed a cycle).
std::vector<float> toneWithBreaks(const std::vector<double>& at, bool heldUp) {
    auto tone = makeTone(1000, 0.4, rate, 0.5);
    std::vector<float> out;
    std::size_t from = 0;
    for (double t : at) {
        auto position = static_cast<std::size_t>(t * rate);
        out.insert(out.end(), tone.begin() + static_cast<std::ptrdiff_t>(from),
                   tone.begin() + static_cast<std::ptrdiff_t>(position));
        out.insert(out.end(), quantum, 0.0f);
        from = heldUp ? position : position + quantum;
    }
    out.insert(out.end(), tone.begin() + static_cast<std::ptrdiff_t>(from), tone.end());
    out.resize(tone.size());
    return out;
}

std::vector<double> every(double from, double step, double until) {
    std::vector<double> moments;
    for (double t = from; t < until; t += step) moments.push_back(t);
    return moments;
}

struct MeasureCase {
    const char* name;
    std::function<std::vector<float>()> samples;
    double frequency;
    double expected;
    double tolerance;
};

void PrintTo(const MeasureCase& c, std::ostream* out) { *out << c.name; }

class TypicalToneAmplitude : public ::testing::TestWithParam<MeasureCase> {};

}  // namespace

TEST_P(TypicalToneAmplitude, IsTheLevelOfTheToneWhereItCameThroughWhole) {
    const auto& c = GetParam();
    auto samples = c.samples();
    EXPECT_NEAR(typicalToneAmplitude(samples, rate, c.frequency), c.expected, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, TypicalToneAmplitude,
    ::testing::Values(
        MeasureCase{"Whole", [] { return makeTone(1000, 0.4, rate, 0.5); }, 1000, 0.4, 0.004},
        MeasureCase{"AGapInEachQuarterSecond", [] { return toneWithBreaks({0.12, 0.37}, true); }, 1000, 0.4, 0.004},
        // As a loaded PipeWire did to the microphone: eleven quanta in half a second.
        MeasureCase{"ABurstOfLostQuanta", [] { return toneWithBreaks(every(0.01, 0.045, 0.5), false); }, 1000, 0.4,
                    0.004},
        MeasureCase{"AtHalfTheLevel", [] { return makeTone(1000, 0.2, rate, 0.5); }, 1000, 0.2, 0.004},
        MeasureCase{"MissingForMostOfTheTime",
                    [] {
                        auto samples = makeTone(1000, 0.4, rate, 0.5);
                        std::fill(samples.begin() + static_cast<std::ptrdiff_t>(0.2 * rate), samples.end(), 0.0f);
                        return samples;
                    },
                    1000, 0.0, 0.01},
        MeasureCase{"AnotherTone120HzAway", [] { return makeTone(880, 0.5, rate, 0.5); }, 1000, 0.0, 0.015}),
    [](const auto& info) { return std::string(info.param.name); });
