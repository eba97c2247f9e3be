#pragma once

// Private to platform/media: small helpers over FFmpeg shared by its sources.

#include <mutex>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace platform::media {

// FFmpeg's description of an error code ("Error number N occurred" for a code it does not know).
inline std::string ffmpegErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg prints encoder statistics and notes to stderr; errors reach callers as exceptions, so
// only its errors are worth printing.
inline void quietFFmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    });
}

}  // namespace platform::media
