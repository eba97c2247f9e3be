#include "platform/inference/AudioSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using platform::inference::AudioSamples;
using platform::inference::toPcm16;

TEST(AudioSamples, FloatsRoundToTheNearest16BitSampleAndClipAtFullScale) {
    struct Case {
        float value;
        std::int16_t expected;
    } cases[] = {
        {0.0f, 0},
        {1.0f / 32768, 1},
        {-1.0f / 32768, -1},
        {0.49f / 32768, 0},
        {0.51f / 32768, 1},
        {-0.51f / 32768, -1},
        {0.5f, 16384},
        {-1.0f, -32768},
        {32767.0f / 32768, 32767},
        {1.0f, 32767},  // a positive full scale does not fit: the largest sample
        {1.7f, 32767},
        {-1.7f, -32768},
        {std::numeric_limits<float>::quiet_NaN(), -32768},
    };
    for (const Case& c : cases) EXPECT_EQ(toPcm16(c.value), c.expected) << c.value;
}

TEST(AudioSamples, SixteenBitSamplesReadAsTheFloatsTheyStandFor) {
    const std::vector<std::int16_t> pcm{-32768, -16384, -1, 0, 1, 16384, 32767};
    const std::vector<float> floats{-1.0f, -0.5f, -1.0f / 32768, 0.0f, 1.0f / 32768, 0.5f, 32767.0f / 32768};
    std::vector<float> scratch;
    const std::span<const float> read = AudioSamples(pcm).floats(scratch);
    EXPECT_EQ(std::vector<float>(read.begin(), read.end()), floats);
    // Floats are read where they are, without a copy.
    EXPECT_EQ(AudioSamples(floats).floats(scratch).data(), floats.data());
    // Every 16-bit sample survives the way to a float and back.
    for (int s = -32768; s <= 32767; ++s) {
        const std::vector<std::int16_t> one{static_cast<std::int16_t>(s)};
        ASSERT_EQ(toPcm16(AudioSamples(one).floats(scratch)[0]), s);
    }
}

TEST(AudioSamples, SlicesStayWithinTheSamples) {
    const std::vector<std::int16_t> pcm{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        std::int64_t from, count;
        std::vector<float> expected;  // in units of one 16-bit step
    } cases[] = {
        {2, 3, {2, 3, 4}},
        {8, 5, {8, 9}},      // cut at the end
        {-3, 2, {0, 1}},     // a start before the first sample reads from the first
        {12, 4, {}},         // past the end: nothing
        {4, -1, {}},
        {0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    std::vector<float> scratch;
    for (const Case& c : cases) {
        for (bool sixteen : {true, false}) {
            std::vector<float> values(pcm.size());
            for (size_t i = 0; i < pcm.size(); ++i) values[i] = static_cast<float>(pcm[i]) / 32768;
            const AudioSamples samples = sixteen ? AudioSamples(pcm) : AudioSamples(values);
            const AudioSamples slice = samples.slice(c.from, c.count);
            EXPECT_EQ(slice.size(), static_cast<std::int64_t>(c.expected.size())) << c.from << " " << c.count;
            std::vector<float> got;
            for (float v : slice.floats(scratch)) got.push_back(v * 32768);
            EXPECT_EQ(got, c.expected) << c.from << " " << c.count << (sixteen ? " 16-bit" : " float");
        }
    }
}
