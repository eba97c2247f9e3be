#pragma once

// Permission bits of files, and a umask that lets the group and others read (Debian's default),
// so that a test shows what a writer does on a usual desktop.

#include <sys/stat.h>

#include <filesystem>

namespace kestu::testing {

// The permission bits of `path` itself (a link is not followed); -1 when it cannot be read.
inline int modeOf(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask = 022) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

}  // namespace kestu::testing
