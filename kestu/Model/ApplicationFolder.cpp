/*
 * Finds the folder for the app's files from the environment. It tries XDG_DATA_HOME, then HOME,
 * then the account database, and falls back to the temporary directory and finally /tmp. Only
 * absolute paths are accepted at each step.
 */
#include "kestu/Model/ApplicationFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace kestu {
namespace {

std::optional<std::filesystem::path> homeDirectory() {
    // A HOME that is unset, empty or relative is skipped in favour of the account entry.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf reports -1 when there is no fixed limit, so 16384 bytes are used then.
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* result = nullptr;
    // The entry is used only when the lookup succeeds, finds the user and gives an absolute home
    // folder.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir
        && *result->pw_dir == '/') {
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> applicationSupportDirectory() {
    // Relative values of XDG_DATA_HOME are invalid and ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data);
    if (auto home = homeDirectory()) return *home / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path applicationFolder(const std::optional<std::filesystem::path>& applicationSupport) {
    if (applicationSupport) return *applicationSupport / "Kestu";
    std::error_code ec;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    // When the temporary directory cannot be determined, /tmp is used instead.
    if (ec) temporary = "/tmp";
    return temporary / "Kestu";
}

std::filesystem::path applicationFolder() { return applicationFolder(applicationSupportDirectory()); }

} // namespace kestu
