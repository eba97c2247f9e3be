/*
 * Maps each meeting to its own folder under rootDirectory_ and answers questions about the
 * recording kept there. Every path comes from meetingFolder, and recordingURL prefers the ".m4a"
 * name over the older ".mov" one. readableRecording first tries to repair the file and then
 * measures how long it plays, swallowing media errors at both steps so that it returns either a
 * result or nothing. Deleting a folder and removing leftovers ignore filesystem errors.
 */
#include "kestu/Audio/MeetingAssetStore.h"

#include "kestu/Model/ApplicationFolder.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/FragmentedFileRepair.h"
#include "platform/files/PrivateFiles.h"
#include "platform/media/AudioFileDecoder.h"

#include <system_error>

namespace kestu {
namespace {

// Any item at the path counts, a dangling link included.
bool itemExists(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    // A status that cannot be read counts as absent, the same as not_found.
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

} // namespace

MeetingAssetStore::MeetingAssetStore(std::optional<std::filesystem::path> rootDirectory)
    : rootDirectory_(rootDirectory ? std::move(*rootDirectory) : defaultRootDirectory()) {}

std::filesystem::path MeetingAssetStore::defaultRootDirectory() { return applicationFolder() / "Meetings"; }

std::filesystem::path MeetingAssetStore::meetingFolder(const MeetingID& meeting) const {
    return rootDirectory_ / meeting.rawValue.uuidString();
}

std::filesystem::path MeetingAssetStore::recordingURL(const MeetingID& meeting) const {
    auto folder = meetingFolder(meeting);
    auto recording = folder / recordingFileName;
    // The ".mov" path comes back even when neither file exists, so a caller opening it gets that
    // file's failure.
    return itemExists(recording) ? recording : folder / legacyRecordingFileName;
}

void MeetingAssetStore::prepareMeetingFolder(const MeetingID& meeting) const {
    platform::files::createPrivateFolders(meetingFolder(meeting));
}

bool MeetingAssetStore::recordingExists(const MeetingID& meeting) const {
    auto folder = meetingFolder(meeting);
    return itemExists(folder / recordingFileName) || itemExists(folder / legacyRecordingFileName);
}

std::optional<MeetingRecordingResult> MeetingAssetStore::readableRecording(const MeetingID& meeting) const {
    const auto recording = recordingURL(meeting);
    // A failed repair is not fatal: the measurement below still runs on the file as it is.
    try {
        // A recorder killed inside a fragment's header leaves a file that does not open at all,
        // and a damaged header in the middle hides every fragment after it.
        platform::media::repairFragmentedFile(recording);
    } catch (const platform::media::MediaError&) {
    }
    try {
        const double duration = platform::media::playableAudioDuration(recording);
        // A zero or non-numeric duration counts as no recording. Only the file name is returned
        // (for example "recording.m4a"), not the full path.
        if (duration > 0) return MeetingRecordingResult{duration, recording.filename().string()};
    } catch (const platform::media::MediaError&) {
    }
    return std::nullopt;
}

void MeetingAssetStore::deleteAssets(const MeetingID& meeting) const {
    auto folder = meetingFolder(meeting);
    // A missing folder returns at once, and remove_all's own errors are discarded, so this never
    // throws.
    if (!itemExists(folder)) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

void MeetingAssetStore::removeLeftoversOfInterruptedRecording(const MeetingID& meeting) const {
    std::error_code ignored;
    // The temporary path is derived from the recording's path. Removing a file that is not there
    // only returns false, with no error.
    std::filesystem::remove(platform::media::rewriteTemporaryPath(meetingFolder(meeting) / recordingFileName), ignored);
}

} // namespace kestu
