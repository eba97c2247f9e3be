#pragma once

// Recordings as a process killed mid-meeting leaves them, made with the real writer.

#include "platform/media/AacFileWriter.h"
#include "support/ToneAnalysis.h"

#include <filesystem>

namespace kestu::testing {

// What is on disk at `target` when the recording process dies after `seconds` of a tone: the
// fragments written so far, the last of them cut `cutBytes` short (the kill came while it was
// being written). The writer works beside `target` and is closed without completing its copy.
inline void writeCutRecording(const std::filesystem::path& target, double seconds, std::uintmax_t cutBytes = 0) {
    const auto writing = target.parent_path() / ".writing.m4a";
    {
        platform::media::AacFileWriter writer(writing, 48000);
        writer.write(makeTone(440, 0.4, 48000, seconds));
        std::filesystem::copy_file(writing, target, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove(writing);
    if (cutBytes > 0) std::filesystem::resize_file(target, std::filesystem::file_size(target) - cutBytes);
}

}  // namespace kestu::testing
