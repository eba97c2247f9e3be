#pragma once

// Recordings as a process killed mid-meeting leaves them, made with the real writer.

#include "platform/media/AacFileWriter.h"
#include "support/ToneAnalysis.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// One box of an MPEG-4 file: its four-character type and where it lies, header included.
struct Mp4Box {
    std::string type;
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The boxes along a path of types ({"moof", "traf", "tfdt"}), in file order: every box of the last
// type inside every box of the ones before it. Only 32-bit sizes, as the recorder writes them.
inline std::vector<Mp4Box> findMp4Boxes(const std::string& bytes, const std::vector<std::string>& path,
                                        std::size_t begin = 0, std::size_t end = std::string::npos) {
    end = std::min(end, bytes.size());
    std::vector<Mp4Box> found;
    for (std::size_t at = begin; at + 8 <= end;) {
        std::size_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
        if (size < 8 || at + size > end) break;
        const Mp4Box box{bytes.substr(at + 4, 4), at, size};
        if (box.type == path.front()) {
            if (path.size() == 1) {
                found.push_back(box);
            } else {
                auto inner = findMp4Boxes(bytes, {path.begin() + 1, path.end()}, at + 8, at + size);
                found.insert(found.end(), inner.begin(), inner.end());
            }
        }
        at += size;
    }
    return found;
}

// Writes `value` as `bytes` big-endian bytes at `offset`.
inline void putBigEndian(std::string& file, std::size_t offset, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) file[offset + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
}

}  // namespace kestu::testing
