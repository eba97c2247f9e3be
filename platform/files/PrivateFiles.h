// Folders and files only their owner may enter or read, whatever the process's umask: what a
// private application keeps on a computer that other people use (homes made by `useradd -m` are
// 755 on Debian, so anything created with the usual 644/755 is readable by every local user).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform::files {

inline constexpr mode_t privateFolderMode = 0700;
inline constexpr mode_t privateFileMode = 0600;

// Creates `folder` and its missing parents, each new one 0700; folders that exist are left as they
// are. Throws std::filesystem::filesystem_error like std::filesystem::create_directories.
void createPrivateFolders(const std::filesystem::path& folder);
// The same, reporting a failure in `error` instead.
void createPrivateFolders(const std::filesystem::path& folder, std::error_code& error);

// ::open with O_CREAT added: a file it creates is 0600. Returns the descriptor, or -1 with errno.
int openPrivateFile(const std::filesystem::path& file, int flags);

// What `makePrivate` changed or could not change.
struct PrivacyChange {
    std::filesystem::path path;
    mode_t before = 0;  // permission bits
    mode_t after = 0;
};
struct PrivacyProblem {
    std::filesystem::path path;
    std::string reason;  // why, and what the user can do about it
};
struct PrivacyReport {
    std::vector<PrivacyChange> changed;
    std::vector<PrivacyProblem> problems;
};

// Makes `root` and everything inside it private: takes the group's and others' permissions off
// every folder and file that has any (644 becomes 600, 755 becomes 700; the owner's own bits are
// kept). A missing `root` is left missing, and a file in its place alone. Links inside are not followed, so nothing outside
// `root` changes. Never throws.
PrivacyReport makePrivate(const std::filesystem::path& root);

// "0644" for 0644.
std::string modeText(mode_t mode);

}  // namespace platform::files
