// The meeting recorder's interface, and the microphone authorization it asks first.
#pragma once

#include "kestu/Model/Meeting.h"

#include <functional>
#include <optional>
#include <string>

namespace kestu {

// Records one meeting at a time. Blocking calls: run them on a worker thread.
class MeetingRecording {
public:
    // Receives one interruption text, on the capture thread; it must return at once (it may
    // start a task that stops the recording, but must not wait for that).
    using InterruptionHandler = std::function<void(const std::string& text)>;

    virtual ~MeetingRecording() = default;
    // Returns once capture runs. Throws MeetingFailure.
    virtual void start(const MeetingID& meeting, InterruptionHandler onInterruption) = 0;
    // Finalises the recording of that meeting; for the meeting stopped last, returns the same
    // result again, or fails again as it failed. Throws MeetingFailure; one whose write the disk
    // refused says why (MeetingFailure::diskWriteError).
    virtual MeetingRecordingResult stop(const MeetingID& meeting) = 0;
    // After a failed stop of that meeting: the audio written before the failure, which stays
    // readable (its asset name and the duration on disk); nothing when none was kept.
    virtual std::optional<MeetingRecordingResult> keptRecording(const MeetingID& meeting) {
        (void)meeting;
        return std::nullopt;
    }
};

enum class MicrophoneAuthorizationStatus {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// Whether the application may use the microphone.
class MicrophoneAuthorizing {
public:
    virtual ~MicrophoneAuthorizing() = default;
    virtual MicrophoneAuthorizationStatus authorizationStatus() = 0;
    // Asks for access when the status is not determined; blocks until answered.
    virtual bool requestAccess() = 0;
};

// Linux asks no one: the sound server decides, by accepting or refusing the client. A server
// that refuses access means denied; any other outcome is authorized, and a server that cannot be
// reached is reported by the capture itself.
class PulseAudioMicrophoneAuthorizer : public MicrophoneAuthorizing {
public:
    explicit PulseAudioMicrophoneAuthorizer(std::string soundServer = {}) : soundServer_(std::move(soundServer)) {}
    MicrophoneAuthorizationStatus authorizationStatus() override;
    bool requestAccess() override;

private:
    std::string soundServer_;
};

} // namespace kestu
