// The recording writer: mixes the microphone and system-audio buffers of each capture callback
// to mono and encodes them as AAC-LC, mono, 48 kHz into the meeting's "recording.m4a".
// Private to the capture code of kestu/Audio.
#pragma once

#include "kestu/Audio/AudioStatusFailure.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace platform::media {
class AacFileWriter;
}

namespace kestu {

// One buffer of a capture callback: interleaved 32-bit float samples, `channelCount` per frame.
struct AudioBufferView {
    std::uint32_t channelCount = 0;
    std::uint32_t byteSize = 0;
    const float* data = nullptr;
};

// Frames of a callback: the fewest frames of any buffer that has channels; 0 when none has.
std::size_t meetingFrameCount(std::span<const AudioBufferView> buffers);

// Mixes frames [first, first + out.size()) of a callback into `out`. The first
// `microphoneBufferCount` buffers are the microphone's, the rest the system audio's; each side is
// the mean of all its channels' samples times 0.5, a sample that is not finite counting as 0, and
// the sum of both sides is limited to -1 ... +1.
void mixMeetingAudio(std::span<const AudioBufferView> buffers, int microphoneBufferCount, std::size_t first,
                     std::span<float> out);

// One writer per capture session. append runs on the capture queue only; finish and close run
// after the capture has stopped and its queue has drained, so the writer has no lock.
class MeetingAACWriter {
public:
    static constexpr std::size_t mixCapacity = 8192;

    // Creates (replaces) the file; throws FFmpegFailure with the failing step's operation:
    // "configure the AAC recording format", "create the meeting audio file", "configure the
    // meeting audio converter" or "prime the asynchronous meeting audio writer".
    MeetingAACWriter(const std::filesystem::path& outputURL, double inputSampleRate);
    ~MeetingAACWriter();

    MeetingAACWriter(const MeetingAACWriter&) = delete;
    MeetingAACWriter& operator=(const MeetingAACWriter&) = delete;

    // Mixes and writes every frame of one callback, in pieces of at most mixCapacity frames.
    // After a failed write ("write meeting audio"), this and every later call throw that failure
    // and write nothing.
    void append(std::span<const AudioBufferView> buffers, int microphoneBufferCount);

    // Closes the file and returns the seconds written (frames ÷ input rate). Throws the recorded
    // write failure (the audio written before it stays readable) or "finalize the meeting audio
    // file". A writer that is closed already returns 0.
    double finish();

    // Closes the file when it is open, ignoring failures.
    void close() noexcept;

    double inputSampleRate() const noexcept { return inputSampleRate_; }
    std::int64_t writtenFrameCount() const noexcept { return writtenFrameCount_; }

private:
    double inputSampleRate_;
    std::unique_ptr<platform::media::AacFileWriter> audioFile_;
    std::array<float, mixCapacity> mixedSamples_{};
    std::int64_t writtenFrameCount_ = 0;
    std::optional<FFmpegFailure> writeFailure_;
};

} // namespace kestu
