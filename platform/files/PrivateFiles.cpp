#include "platform/files/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::files {

namespace fs = std::filesystem;

namespace {

constexpr mode_t groupAndOthers = 077;

std::string systemError(int error) { return std::strerror(error); }

// Takes the group's and others' bits off one item (not followed when it is a link) and checks that
// the file system kept the change: some (FAT, NTFS, network mounts) accept chmod and ignore it.
void makeItemPrivate(const fs::path& path, mode_t mode, PrivacyReport& report) {
    const mode_t before = mode & 07777;
    if ((before & groupAndOthers) == 0) return;
    const mode_t after = before & ~groupAndOthers;
    if (::chmod(path.c_str(), after) != 0) {
        const int error = errno;
        report.problems.push_back(
            {path, error == EPERM ? "its permissions cannot be changed by this user (" + systemError(error) + ")"
                                  : "its permissions could not be changed (" + systemError(error) + ")"});
        return;
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || (now.st_mode & groupAndOthers) != 0) {
        report.problems.push_back({path, "the disk it is on does not keep permissions"});
        return;
    }
    report.changed.push_back({path, before, after});
}

}  // namespace

void createPrivateFolders(const fs::path& folder, std::error_code& error) {
    error.clear();
    fs::path made;
    for (const fs::path& part : folder) {
        made /= part;
        if (made == made.root_path()) continue;
        struct stat status {};
        if (::stat(made.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                error = std::make_error_code(std::errc::not_a_directory);
                return;
            }
            continue;
        }
        if (::mkdir(made.c_str(), privateFolderMode) != 0) {
            if (errno == EEXIST && ::stat(made.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
            error = std::error_code(errno, std::generic_category());
            return;
        }
        // The umask may have taken the owner's own bits away.
        ::chmod(made.c_str(), privateFolderMode);
    }
}

void createPrivateFolders(const fs::path& folder) {
    std::error_code error;
    createPrivateFolders(folder, error);
    if (error) throw fs::filesystem_error("create_directories", folder, error);
}

int openPrivateFile(const fs::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_CREAT | O_CLOEXEC, privateFileMode);
    if (fd < 0) return fd;
    // A new file got 0600 less the umask; one left by an older version may be 0644.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && (status.st_mode & 0777) != privateFileMode) ::fchmod(fd, privateFileMode);
    return fd;
}

PrivacyReport makePrivate(const fs::path& root) {
    PrivacyReport report;
    struct stat status {};
    // What is not there yet is created private when it is first written; what is in the way of a
    // folder is reported by the writer that needs the folder.
    if (::stat(root.c_str(), &status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            report.problems.push_back({root, "it cannot be read (" + systemError(errno) + ")"});
        return report;
    }
    if (!S_ISDIR(status.st_mode)) return report;
    makeItemPrivate(root, status.st_mode, report);

    std::error_code error;
    fs::recursive_directory_iterator entries(root, fs::directory_options::none, error);
    if (error) {
        report.problems.push_back({root, "its contents cannot be read (" + error.message() + ")"});
        return report;
    }
    fs::path path;
    for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
        path = entries->path();
        struct stat item {};
        if (::lstat(path.c_str(), &item) != 0 || S_ISLNK(item.st_mode)) continue;
        makeItemPrivate(path, item.st_mode, report);
    }
    // The walk ends at an item it cannot read past: what lies beyond it is unknown.
    if (error) report.problems.push_back({path, "the folder around it cannot be read (" + error.message() + ")"});
    return report;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace platform::files
