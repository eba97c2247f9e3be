#include "kestu/Audio/MeetingAssetStore.h"

#include <cstdlib>
#include <system_error>

namespace kestu {
namespace {

// Any item at the path counts, a dangling link included.
bool itemExists(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

std::optional<std::filesystem::path> applicationSupportDirectory() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data);
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

} // namespace

MeetingAssetStore::MeetingAssetStore(std::optional<std::filesystem::path> rootDirectory)
    : rootDirectory_(rootDirectory ? std::move(*rootDirectory) : defaultRootDirectory()) {}

std::filesystem::path MeetingAssetStore::defaultRootDirectory() {
    std::filesystem::path base;
    if (auto support = applicationSupportDirectory()) {
        base = *support;
    } else {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
    }
    return base / "Kestu" / "Meetings";
}

std::filesystem::path MeetingAssetStore::meetingFolder(const MeetingID& meeting) const {
    return rootDirectory_ / meeting.rawValue.uuidString();
}

std::filesystem::path MeetingAssetStore::recordingURL(const MeetingID& meeting) const {
    auto folder = meetingFolder(meeting);
    auto recording = folder / recordingFileName;
    return itemExists(recording) ? recording : folder / legacyRecordingFileName;
}

void MeetingAssetStore::prepareMeetingFolder(const MeetingID& meeting) const {
    std::filesystem::create_directories(meetingFolder(meeting));
}

bool MeetingAssetStore::recordingExists(const MeetingID& meeting) const {
    auto folder = meetingFolder(meeting);
    return itemExists(folder / recordingFileName) || itemExists(folder / legacyRecordingFileName);
}

void MeetingAssetStore::deleteAssets(const MeetingID& meeting) const {
    auto folder = meetingFolder(meeting);
    if (!itemExists(folder)) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace kestu
