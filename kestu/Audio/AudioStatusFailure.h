// The error of a failing sound-server or encoder call on the capture path: a status code and
// the operation that failed, shown as "Could not <operation> (<technique> <code>)".
#pragma once

#include "kestu/Model/DiskWriteError.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kestu {

class AudioStatusFailure : public std::exception {
public:
    std::int32_t status() const noexcept { return status_; }
    // A phrase that completes "Could not ", e.g. "write meeting audio".
    const std::string& operation() const noexcept { return operation_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    // Why the disk refused the write, when the status is such a refusal.
    std::optional<DiskWriteError> diskWriteError() const noexcept { return diskWriteError_; }

    // The status as a four-character code in single quotes when its four bytes, most significant
    // first, are all printable ASCII; else as a signed decimal number.
    static std::string statusCode(std::int32_t status);

protected:
    AudioStatusFailure(const char* technique, std::int32_t status, std::string operation,
                       std::optional<DiskWriteError> diskWriteError = std::nullopt);

private:
    std::int32_t status_;
    std::string operation_;
    std::string description_;
    std::optional<DiskWriteError> diskWriteError_;
};

// A failing call to the sound server; the status is libpulse's error code.
class PulseAudioFailure : public AudioStatusFailure {
public:
    PulseAudioFailure(std::int32_t status, std::string operation)
        : AudioStatusFailure("PulseAudio", status, std::move(operation)) {}
    // The server refused access (libpulse's PA_ERR_ACCESS).
    bool isAccessDenied() const noexcept { return status() == accessDeniedStatus; }
    static constexpr std::int32_t accessDeniedStatus = 1;
    static constexpr std::int32_t noEntityStatus = 5;  // PA_ERR_NOENTITY

    friend bool operator==(const PulseAudioFailure& a, const PulseAudioFailure& b) {
        return a.status() == b.status() && a.operation() == b.operation();
    }
};

// A failing call to the encoder or the file writer; the status is FFmpeg's error code, which
// for a failed system call is the negated errno (AVERROR(ENOSPC) == -ENOSPC).
class FFmpegFailure : public AudioStatusFailure {
public:
    FFmpegFailure(std::int32_t status, std::string operation)
        : AudioStatusFailure("FFmpeg", status, std::move(operation), diskWriteErrorOf(status)) {}

    friend bool operator==(const FFmpegFailure& a, const FFmpegFailure& b) {
        return a.status() == b.status() && a.operation() == b.operation();
    }

private:
    static std::optional<DiskWriteError> diskWriteErrorOf(std::int32_t status) {
        // FFmpeg's own codes are negated four-character tags, far below any errno.
        if (status >= 0 || status < -4095) return std::nullopt;
        return diskWriteErrorFromErrno(-status);
    }
};

} // namespace kestu
