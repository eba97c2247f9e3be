#pragma once

// Private to platform/media: small helpers over FFmpeg shared by its sources.

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace platform::media {

inline std::string ffmpegErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return text;
}

}  // namespace platform::media
