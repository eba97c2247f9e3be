#pragma once
// What can become of a file a program has open and uses (a model's weights): cut short, emptied, or
// written over in place with zeros (same size, new bytes, as a copy over it leaves it).

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kestu::testing {

struct FileChange {
    const char* what;
    std::function<void(const std::filesystem::path&)> apply;
};

inline std::vector<FileChange> changesOfAFileInUse() {
    namespace fs = std::filesystem;
    return {
        {"cut", [](const fs::path& file) { fs::resize_file(file, 4096); }},
        {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
        {"written over in place with zeros",
         [](const fs::path& file) {
             std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
             const std::string zeros(static_cast<size_t>(fs::file_size(file)), '\0');
             out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
         }},
    };
}

}  // namespace kestu::testing
