#include "MeetingVoices.h"

#include "kestu/Audio/MeetingAACWriter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace kestu::bench {

namespace {

constexpr double rate = 48000;
constexpr std::size_t callbackFrames = 480;  // 10 ms, as the capture delivers them

struct Voice {
    double pitch;  // Hz at the middle of a phrase
    double tract;  // formant scale: shorter vocal tracts have higher formants
    double level;  // peak of a vowel
    bool microphone;
};

// F1, F2, F3 of five vowels for a vocal tract of scale 1.
constexpr std::array<std::array<double, 3>, 5> vowels{{
    {730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010}, {570, 840, 2410}, {300, 870, 2240}}};

// A two-pole resonator at `frequency` with `bandwidth`, unit gain at its peak.
class Resonator {
public:
    Resonator(double frequency, double bandwidth) {
        const double r = std::exp(-std::numbers::pi * bandwidth / rate);
        a1_ = 2 * r * std::cos(2 * std::numbers::pi * frequency / rate);
        a2_ = -r * r;
        gain_ = (1 - r) * std::sqrt(1 - 2 * r * std::cos(4 * std::numbers::pi * frequency / rate) + r * r);
    }
    double operator()(double x) {
        const double y = gain_ * x + a1_ * y1_ + a2_ * y2_;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    double a1_, a2_, gain_;
    double y1_ = 0, y2_ = 0;
};

class Synthesizer {
public:
    explicit Synthesizer(std::uint32_t seed) : random_(seed) {}

    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // Noise from a 31-bit LCG, in [-0.5, 0.5): cheap enough for every sample of an hour.
    float noise() {
        lcg_ = (lcg_ * 1103515245u + 12345u) & 0x7fffffffu;
        return static_cast<float>(lcg_) / 2147483648.0f - 0.5f;
    }

    // One speaker's turn of about `seconds`: phrases of words of syllables.
    std::vector<float> turn(const Voice& voice, double seconds) {
        std::vector<float> out;
        const auto limit = static_cast<std::size_t>(seconds * rate);
        while (out.size() < limit) {
            const int words = between(3, 10);
            const std::size_t phraseStart = out.size();
            const double phraseSeconds = words * 0.45;
            for (int w = 0; w < words && out.size() < limit; ++w) {
                const int syllables = between(1, 3);
                for (int s = 0; s < syllables; ++s) {
                    const double position = static_cast<double>(out.size() - phraseStart) / rate / phraseSeconds;
                    consonant(out);
                    vowel(out, voice, voice.pitch * (1.12 - 0.24 * std::min(1.0, position)));
                }
                silence(out, uniform(0.01, 0.10));
            }
            silence(out, uniform(0.2, 0.6));
        }
        out.resize(limit);
        return out;
    }

private:
    static void silence(std::vector<float>& out, double seconds) {
        out.resize(out.size() + static_cast<std::size_t>(seconds * rate), 0.0f);
    }

    // A short burst of noise through one high resonator.
    void consonant(std::vector<float>& out) {
        if (between(0, 4) == 0) return;  // some syllables start with the vowel
        const auto n = static_cast<std::size_t>(uniform(0.02, 0.07) * rate);
        Resonator hiss(uniform(2500, 6000), 1500);
        const float level = static_cast<float>(uniform(0.6, 1.6));
        for (std::size_t i = 0; i < n; ++i) {
            const double envelope = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
            out.push_back(static_cast<float>(hiss(noise()) * envelope) * level);
        }
    }

    // A pulse train at the pitch through the vowel's three formants, shaped by an envelope.
    void vowel(std::vector<float>& out, const Voice& voice, double pitch) {
        const auto n = static_cast<std::size_t>(uniform(0.07, 0.22) * rate);
        const auto& f = vowels[static_cast<std::size_t>(between(0, 4))];
        Resonator f1(f[0] * voice.tract, 90), f2(f[1] * voice.tract, 110), f3(f[2] * voice.tract, 150);
        const std::size_t start = out.size();
        out.resize(start + n);
        double phase = 0, glottis = 0, lastGlottis = 0, peak = 1e-9;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate;
            const double f0 = pitch * (1 + 0.015 * std::sin(2 * std::numbers::pi * 5.3 * t));
            phase += f0 / rate;
            double pulse = 0;
            if (phase >= 1) {
                phase -= 1 + 0.01 * noise();  // jitter
                pulse = 1;
            }
            glottis = 0.96 * glottis + pulse;  // the glottal pulse's falling spectrum
            const double radiated = glottis - lastGlottis;  // the lips pass the rising frequencies
            lastGlottis = glottis;
            const double y = f3(f2(f1(radiated)));
            out[start + i] = static_cast<float>(y);
            peak = std::max(peak, std::abs(y));
        }
        const auto attack = static_cast<double>(std::min<std::size_t>(n / 3, 720));
        const auto release = static_cast<double>(std::min<std::size_t>(n / 3, 1440));
        for (std::size_t i = 0; i < n; ++i) {
            const double k = static_cast<double>(i), rest = static_cast<double>(n - 1 - i);
            const double envelope = std::min({1.0, k / attack, rest / release});
            out[start + i] = static_cast<float>(out[start + i] / peak * voice.level * envelope);
        }
    }

    std::mt19937 random_;
    std::uint32_t lcg_ = 12345;
};

// Where the meeting's turns and pauses go.
class MeetingSink {
public:
    virtual ~MeetingSink() = default;
    virtual void add(std::span<const float> samples, bool microphone) = 0;
    virtual void silence(double seconds) = 0;
};

// Feeds the two sides to the writer in capture callbacks, with a little room noise on each.
class CaptureFeed final : public MeetingSink {
public:
    CaptureFeed(MeetingAACWriter& writer, Synthesizer& synthesizer) : writer_(writer), synthesizer_(synthesizer) {}

    void add(std::span<const float> samples, bool microphone) override {
        for (float s : samples) push(microphone ? s : 0.0f, microphone ? 0.0f : s);
    }
    void silence(double seconds) override {
        for (auto i = static_cast<std::size_t>(seconds * rate); i > 0; --i) push(0, 0);
    }
    void flush() {
        if (filled_ == 0) return;
        const AudioBufferView buffers[] = {
            {1, static_cast<std::uint32_t>(filled_ * sizeof(float)), microphone_.data()},
            {1, static_cast<std::uint32_t>(filled_ * sizeof(float)), system_.data()}};
        writer_.append(buffers, 1);
        filled_ = 0;
    }

private:
    void push(float microphone, float system) {
        microphone_[filled_] = microphone + 0.004f * synthesizer_.noise();
        system_[filled_] = system + 0.002f * synthesizer_.noise();
        if (++filled_ == callbackFrames) flush();
    }

    MeetingAACWriter& writer_;
    Synthesizer& synthesizer_;
    std::array<float, callbackFrames> microphone_{}, system_{};
    std::size_t filled_ = 0;
};

// Mixes the two sides as the recorder does (half of each) into 16 kHz samples: the mean of each
// three at 48 kHz.
class MixedSamples final : public MeetingSink {
public:
    void add(std::span<const float> samples, bool) override {
        for (float s : samples) push(0.5f * s);
    }
    void silence(double seconds) override {
        for (auto i = static_cast<std::size_t>(seconds * rate); i > 0; --i) push(0);
    }
    std::vector<float> samples;

private:
    void push(float s) {
        sum_ += s;
        if (++count_ == 3) {
            samples.push_back(sum_ / 3);
            sum_ = 0;
            count_ = 0;
        }
    }
    float sum_ = 0;
    int count_ = 0;
};

// Turns of the four voices, alternating, with pauses between them, for `seconds`.
void synthesizeMeeting(double seconds, Synthesizer& synthesizer, MeetingSink& feed) {
    const std::array<Voice, 4> voices{{{105, 1.0, 0.8, true},
                                       {210, 1.17, 0.7, true},
                                       {135, 0.95, 0.8, false},
                                       {240, 1.22, 0.7, false}}};
    double written = 0;
    int previous = -1;
    while (written < seconds) {
        int speaker = synthesizer.between(0, 3);
        if (speaker == previous) speaker = (speaker + 1) % 4;
        previous = speaker;
        // Mostly turns of a few to thirty seconds, sometimes a short reply.
        const double length = synthesizer.between(0, 4) == 0 ? synthesizer.uniform(0.6, 2.0) : synthesizer.uniform(2, 30);
        const double turnSeconds = std::min(length, seconds - written);
        const std::vector<float> samples = synthesizer.turn(voices[static_cast<std::size_t>(speaker)], turnSeconds);
        feed.add(samples, voices[static_cast<std::size_t>(speaker)].microphone);
        written += turnSeconds;
        if (written >= seconds) break;
        const double pause = std::min(seconds - written, synthesizer.between(0, 9) == 0 ? synthesizer.uniform(2, 4)
                                                                                         : synthesizer.uniform(0.2, 1.5));
        feed.silence(pause);
        written += pause;
    }
}

}  // namespace

void writeMeetingRecording(const std::filesystem::path& file, double seconds) {
    Synthesizer synthesizer(20240601);
    MeetingAACWriter writer(file, rate);
    CaptureFeed feed(writer, synthesizer);
    synthesizeMeeting(seconds, synthesizer, feed);
    feed.flush();
    writer.finish();
}

std::vector<float> meetingVoices(double seconds) {
    Synthesizer synthesizer(20240601);
    MixedSamples mixed;
    synthesizeMeeting(seconds, synthesizer, mixed);
    return std::move(mixed.samples);
}

}  // namespace kestu::bench
