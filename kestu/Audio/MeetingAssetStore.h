// Where meeting recordings live: one folder per meeting, named by its UUID, under the
// application's "Kestu/Meetings" folder.
#pragma once

#include "kestu/Model/Meeting.h"

#include <filesystem>
#include <optional>

namespace kestu {

// What the meeting workflow needs of the recording folders. Blocking calls: run them on a
// worker thread.
class MeetingAssetStoring {
public:
    virtual ~MeetingAssetStoring() = default;
    // Whether "recording.m4a" or "recording.mov" exists in the meeting's folder.
    virtual bool recordingExists(const MeetingID& meeting) const = 0;
    // The name and playing time of the meeting's recording when it holds audio that plays (also a
    // recording cut short when its process died, wherever the kill cut it: a fragment cut inside
    // its header is cut off the file; and one damaged in the middle, which is rebuilt from every
    // fragment found, its original kept beside it as "recording.damaged.m4a"); nothing when it is
    // missing, damaged beyond that or empty. Reads the whole file. Never fails.
    virtual std::optional<MeetingRecordingResult> readableRecording(const MeetingID& meeting) const = 0;
    // Removes the meeting's folder with everything in it; never fails.
    virtual void deleteAssets(const MeetingID& meeting) const = 0;
    // Removes what a recording process that died while finishing left beside the recording (a
    // half-written copy of it); the recording itself stays. Never fails. A store whose recordings
    // leave nothing of the kind behind keeps this default.
    virtual void removeLeftoversOfInterruptedRecording(const MeetingID&) const {}
};

// An immutable value: any thread may use it at any time.
class MeetingAssetStore : public MeetingAssetStoring {
public:
    static constexpr const char* recordingFileName = "recording.m4a";
    static constexpr const char* legacyRecordingFileName = "recording.mov";

    // Without a root, defaultRootDirectory() is used. Touches no file.
    explicit MeetingAssetStore(std::optional<std::filesystem::path> rootDirectory = std::nullopt);

    // $XDG_DATA_HOME (else ~/.local/share; else the temporary folder) / "Kestu" / "Meetings".
    static std::filesystem::path defaultRootDirectory();

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }
    // rootDirectory / the meeting's UUID in canonical upper-case form.
    std::filesystem::path meetingFolder(const MeetingID& meeting) const;
    // The folder's "recording.m4a" when it exists, else its "recording.mov" (existing or not).
    std::filesystem::path recordingURL(const MeetingID& meeting) const;
    // Creates the meeting folder and the folders above it; succeeds when it exists. Throws
    // std::filesystem::filesystem_error.
    void prepareMeetingFolder(const MeetingID& meeting) const;

    bool recordingExists(const MeetingID& meeting) const override;
    std::optional<MeetingRecordingResult> readableRecording(const MeetingID& meeting) const override;
    void deleteAssets(const MeetingID& meeting) const override;
    // Removes the folder's hidden ".recording.partial.m4a", the copy that finishing a recording
    // writes before it replaces "recording.m4a".
    void removeLeftoversOfInterruptedRecording(const MeetingID& meeting) const override;

private:
    std::filesystem::path rootDirectory_;
};

} // namespace kestu
