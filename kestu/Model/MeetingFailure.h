// MeetingFailure: the error of every meeting action. Its what() is the user-facing text:
// a fixed prefix followed by the lower layer's text, or a fixed sentence.
#pragma once

#include "kestu/Model/DiskWriteError.h"

#include <iosfwd>
#include <exception>
#include <optional>
#include <string>

namespace kestu {

class MeetingFailure : public std::exception {
public:
    enum class Kind {
        recording,
        storage,
        transcription,
        summary,
        microphonePermission,
        systemAudioCapturePermission,
        busy,
        invalidState,
    };

    static MeetingFailure recording(std::string text);
    static MeetingFailure storage(std::string text);
    static MeetingFailure transcription(std::string text);
    static MeetingFailure summary(std::string text);
    static MeetingFailure microphonePermission();
    static MeetingFailure systemAudioCapturePermission();
    static MeetingFailure busy();
    static MeetingFailure invalidState();

    Kind kind() const { return kind_; }
    // The payload of the four cases with text; empty for the others.
    const std::string& text() const { return text_; }
    // The user-facing text.
    const std::string& description() const { return description_; }
    // Why the disk refused the write, when a recording failed at one; the text names the same
    // error by its code, so failures are compared without it.
    std::optional<DiskWriteError> diskWriteError() const { return diskWriteError_; }
    // This failure, with the disk's refusal that its failed write met (nothing: none).
    MeetingFailure withDiskWriteError(std::optional<DiskWriteError> error) const;
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and, for the cases with text, canonically equal texts.
    friend bool operator==(const MeetingFailure& a, const MeetingFailure& b);

private:
    MeetingFailure(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string description_;
    std::optional<DiskWriteError> diskWriteError_;
};

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const MeetingFailure& value);

} // namespace kestu
