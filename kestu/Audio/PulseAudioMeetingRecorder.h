// The application's meeting recorder: asks for microphone access, prepares the meeting's folder,
// runs one capture session per recording and returns each recording's result exactly once, kept
// for a repeated stop. A stop that fails is kept as well, with the audio written before the
// failure, so that a repeated stop (after the meeting could not be saved, say) still knows it.
#pragma once

#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Audio/MeetingRecording.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestu {

class PulseAudioCaptureSession;

// Its operations run one at a time; callers block until theirs has run.
class PulseAudioMeetingRecorder : public MeetingRecording {
public:
    // Without an authorizer, the sound server's answer decides (PulseAudioMicrophoneAuthorizer).
    // `soundServer` is a libpulse server address; empty means the user's usual server.
    explicit PulseAudioMeetingRecorder(MeetingAssetStore assets,
                                       std::shared_ptr<MicrophoneAuthorizing> authorizer = nullptr,
                                       std::string soundServer = {});
    ~PulseAudioMeetingRecorder() override;

    void start(const MeetingID& meeting, InterruptionHandler onInterruption) override;
    MeetingRecordingResult stop(const MeetingID& meeting) override;
    std::optional<MeetingRecordingResult> keptRecording(const MeetingID& meeting) override;
    // Succeeds when the microphone may be used, asking when nobody has answered yet; throws
    // MeetingFailure::microphonePermission.
    void requestMicrophoneAccess();

private:
    std::optional<MeetingRecordingResult> keptAfterFailure(const MeetingID& meeting) const;

    std::mutex operations_;  // the recorder's serial executor: held for a whole operation
    MeetingAssetStore assets_;
    std::shared_ptr<MicrophoneAuthorizing> authorizer_;
    std::string soundServer_;
    std::unique_ptr<PulseAudioCaptureSession> session_;
    std::optional<MeetingID> meetingID_;
    // The outcome of the last stop: its result, or its failure and what was kept of the audio.
    struct FinalizedRecording {
        MeetingID meeting;
        std::optional<MeetingRecordingResult> result;
        std::exception_ptr failure;
    };
    std::optional<FinalizedRecording> finalizedRecording_;
};

} // namespace kestu
