// Mono samples as the speech engines read them: 32-bit floats, or 16-bit integers. A recording is
// held in 16 bits (an hour at 16 kHz in 115 MB instead of 230 MB, alive for the whole of its
// transcription and diarization); each engine reads it a stretch at a time as floats.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::inference {

// Full scale of a 16-bit sample: -32768 reads as -1.
inline constexpr float kPcm16Scale = 1.0f / 32768.0f;

// The 16-bit sample nearest to a float sample, full scale clipped.
inline std::int16_t toPcm16(float value) {
    const float scaled = value * 32768.0f;
    if (!(scaled > -32768.0f)) return -32768;  // NaN too
    if (scaled >= 32767.0f) return 32767;
    return static_cast<std::int16_t>(scaled < 0 ? scaled - 0.5f : scaled + 0.5f);
}

// A view of samples held elsewhere, which must outlive it.
class AudioSamples {
public:
    AudioSamples() = default;
    AudioSamples(std::span<const float> values) : floats_(values) {}
    AudioSamples(const std::vector<float>& values) : floats_(values) {}
    AudioSamples(std::span<const std::int16_t> values) : pcm_(values), isPcm_(true) {}
    AudioSamples(const std::vector<std::int16_t>& values) : pcm_(values), isPcm_(true) {}

    std::int64_t size() const { return static_cast<std::int64_t>(isPcm_ ? pcm_.size() : floats_.size()); }
    bool empty() const { return size() == 0; }

    // The samples [from, from + count), both clamped to the view.
    AudioSamples slice(std::int64_t from, std::int64_t count) const {
        const std::int64_t n = size();
        from = std::clamp<std::int64_t>(from, 0, n);
        count = std::clamp<std::int64_t>(count, 0, n - from);
        AudioSamples out = *this;
        if (isPcm_)
            out.pcm_ = pcm_.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
        else
            out.floats_ = floats_.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
        return out;
    }

    // The samples as floats: the floats themselves, or their conversion written into `scratch`
    // (which the returned span then views).
    std::span<const float> floats(std::vector<float>& scratch) const {
        if (!isPcm_) return floats_;
        scratch.resize(pcm_.size());
        std::transform(pcm_.begin(), pcm_.end(), scratch.begin(),
                       [](std::int16_t s) { return static_cast<float>(s) * kPcm16Scale; });
        return scratch;
    }

private:
    std::span<const float> floats_;
    std::span<const std::int16_t> pcm_;
    bool isPcm_ = false;
};

}  // namespace platform::inference
