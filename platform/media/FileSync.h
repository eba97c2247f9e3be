#pragma once

// Private to platform/media: making what was written reach the disk.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace platform::media {

inline void syncAndClose(int fd) {
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Makes a rename or a new name in `dir` survive a power loss.
inline void syncDirectory(const std::filesystem::path& dir) {
    syncAndClose(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace platform::media
