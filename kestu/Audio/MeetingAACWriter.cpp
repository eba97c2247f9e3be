/*
 * Mixes each capture callback to mono in pieces of at most mixCapacity frames, using the fixed
 * mixedSamples_ buffer, and hands each piece to the platform AAC file writer. That writer's errors
 * become FFmpegFailure with an operation phrase. A write failure is kept and rethrown by every
 * later append and by finish. finish moves the file writer out before finalizing, so a later
 * finish or close finds none.
 */
#include "kestu/Audio/MeetingAACWriter.h"

#include "platform/media/AacFileWriter.h"

#include <algorithm>
#include <cmath>

namespace kestu {
namespace {

using platform::media::AacWriterError;
using platform::media::AacWriterStep;

// The return after the switch covers a step value outside the listed cases.
const char* operationOf(AacWriterStep step) {
    switch (step) {
    case AacWriterStep::configureEncoder: return "configure the AAC recording format";
    case AacWriterStep::createFile: return "create the meeting audio file";
    case AacWriterStep::configureResampler: return "configure the meeting audio converter";
    case AacWriterStep::prepareWriter: return "prime the asynchronous meeting audio writer";
    case AacWriterStep::write: return "write meeting audio";
    case AacWriterStep::finalize: return "finalize the meeting audio file";
    }
    return "write meeting audio";
}

FFmpegFailure failureOf(const AacWriterError& error) { return FFmpegFailure(error.code(), operationOf(error.step())); }

// The mean of one side's channels at frame i, times 0.5.
float sideSample(std::span<const AudioBufferView> side, std::size_t frame) {
    float sum = 0;
    std::uint32_t count = 0;
    for (const auto& buffer : side) {
        if (!buffer.data || buffer.channelCount == 0) continue;
        const float* samples = buffer.data + frame * buffer.channelCount;
        for (std::uint32_t channel = 0; channel < buffer.channelCount; ++channel) {
            float sample = samples[channel];
            // A broken sample must not become a full-scale click.
            sum += std::isfinite(sample) ? sample : 0.0f;
        }
        count += buffer.channelCount;
    }
    // Example: microphone channels 0.4 and 0.2 give 0.6 ÷ 2 × 0.5 = 0.15; a side with no usable
    // buffer gives 0.
    return count > 0 ? sum / static_cast<float>(count) * 0.5f : 0.0f;
}

} // namespace

std::size_t meetingFrameCount(std::span<const AudioBufferView> buffers) {
    std::optional<std::size_t> frames;
    for (const auto& buffer : buffers) {
        if (buffer.channelCount == 0) continue;
        // Four bytes per float sample: a 4096-byte stereo buffer holds 4096 ÷ 8 = 512 frames. The
        // shortest buffer bounds the callback so that no read passes any buffer's end.
        std::size_t n = buffer.byteSize / (4u * buffer.channelCount);
        frames = frames ? std::min(*frames, n) : n;
    }
    return frames.value_or(0);
}

void mixMeetingAudio(std::span<const AudioBufferView> buffers, int microphoneBufferCount, std::size_t first,
                     std::span<float> out) {
    // A negative count is taken as 0, and a count above the number of buffers makes every buffer
    // the microphone's and leaves the system side empty.
    std::size_t split = std::min<std::size_t>(buffers.size(), static_cast<std::size_t>(std::max(microphoneBufferCount, 0)));
    auto microphone = buffers.first(split);
    auto system = buffers.subspan(split);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = sideSample(microphone, first + i) + sideSample(system, first + i);
        // Float samples can exceed ±1, so the sum is clamped: 0.8 + 0.7 = 1.5 becomes 1.0.
        out[i] = std::fmin(std::fmax(sum, -1.0f), 1.0f);
    }
}

MeetingAACWriter::MeetingAACWriter(const std::filesystem::path& outputURL, double inputSampleRate)
    : inputSampleRate_(inputSampleRate) {
    try {
        audioFile_ = std::make_unique<platform::media::AacFileWriter>(outputURL, inputSampleRate);
    } catch (const AacWriterError& error) {
        throw failureOf(error);
    }
}

MeetingAACWriter::~MeetingAACWriter() { close(); }

void MeetingAACWriter::append(std::span<const AudioBufferView> buffers, int microphoneBufferCount) {
    // Checked before the input, so nothing more reaches a writer that has already failed.
    if (writeFailure_) throw *writeFailure_;
    if (buffers.empty() || !audioFile_) return;
    std::size_t frames = meetingFrameCount(buffers);
    // A long callback is written in several pieces, never cut short.
    for (std::size_t first = 0; first < frames; first += mixCapacity) {
        // Example: 20000 frames go out as 8192, 8192 and 3616.
        std::size_t n = std::min(mixCapacity, frames - first);
        std::span<float> mixed(mixedSamples_.data(), n);
        mixMeetingAudio(buffers, microphoneBufferCount, first, mixed);
        try {
            audioFile_->write(mixed);
        } catch (const AacWriterError& error) {
            writeFailure_ = FFmpegFailure(error.code(), "write meeting audio");
            throw *writeFailure_;
        }
        // Counted only after a successful write, so the duration that finish returns covers only
        // what reached the writer.
        writtenFrameCount_ += static_cast<std::int64_t>(n);
    }
}

double MeetingAACWriter::finish() {
    if (writeFailure_) {
        // What was written before the failure stays readable.
        close();
        throw *writeFailure_;
    }
    if (!audioFile_) return 0;
    auto file = std::move(audioFile_);
    try {
        file->finish();
    } catch (const AacWriterError& error) {
        throw FFmpegFailure(error.code(), "finalize the meeting audio file");
    }
    // Example: 96000 frames at 48000 Hz give 2 seconds; a rate that is not positive gives 0
    // instead of a division.
    if (writtenFrameCount_ > 0 && inputSampleRate_ > 0) return static_cast<double>(writtenFrameCount_) / inputSampleRate_;
    return 0;
}

void MeetingAACWriter::close() noexcept {
    if (!audioFile_) return;
    audioFile_->close();
    audioFile_.reset();
}

} // namespace kestu
