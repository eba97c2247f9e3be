#pragma once
// Shared by the fuzz targets: the bytes of one run as a file, for readers that only take a path.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestu::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// One file per process, rewritten by every run; the folder is removed when the process ends.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name) {
        const char* base = std::getenv("TMPDIR");
        folder_ = std::filesystem::path(base && *base ? base : "/tmp") /
                  ("kestu-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        path_ = folder_ / name;
    }
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::filesystem::path& write(const uint8_t* data, size_t size) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) std::abort();  // a full disk would make every later run meaningless
        return path_;
    }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

}  // namespace kestu::fuzz
