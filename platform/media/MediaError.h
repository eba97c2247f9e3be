#pragma once

#include <stdexcept>
#include <string>

namespace platform::media {

// A failure of FFmpeg or GStreamer. `code` is FFmpeg's negative AVERROR value (0 when the failure
// has no code of its own, as with GStreamer's errors); what() is a readable description.
class MediaError : public std::runtime_error {
public:
    MediaError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace platform::media
