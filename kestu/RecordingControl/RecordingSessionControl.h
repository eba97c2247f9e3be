// What the shell needs of the library view model: whether a meeting records, and stopping it.
#pragma once

namespace kestu {

class PendingOperation;

class RecordingSessionControl {
public:
    virtual ~RecordingSessionControl() = default;
    virtual bool hasRecordingMeeting() const = 0;
    // Stops the recording meeting and transcribes it; the operation finishes with the result
    // true when that worked (or nothing recorded), false when it failed.
    virtual PendingOperation* stopMeeting() = 0;
};

}  // namespace kestu
