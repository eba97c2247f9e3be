/*
 * Implements the sound-server authorizer and the recorder. Each recorder operation holds
 * operations_ for its whole run, so start, stop and keptRecording never overlap. start checks that
 * no session is running, checks access, prepares the folder, deletes any old recording and then
 * starts a session. stop moves that session out, turns every failure into a MeetingFailure and
 * stores the outcome in finalizedRecording_, so a repeated stop replays it. After a failed stop,
 * keptRecording reads back the audio stored with that failure.
 */
#include "kestu/Audio/PulseAudioMeetingRecorder.h"

#include "kestu/Audio/AudioStatusFailure.h"
#include "kestu/Audio/PulseAudioCaptureSession.h"
#include "kestu/Model/MeetingFailure.h"
#include "platform/pulse/Capture.h"

namespace kestu {
namespace {

// Joins the error's message with its first path, for example "Permission denied
// (/path/to/folder)".
std::string describe(const std::filesystem::filesystem_error& error) {
    std::string text = error.code().message();
    if (!error.path1().empty()) text += " (" + error.path1().string() + ")";
    return text;
}

} // namespace

// Uses a short-lived queue and connection that are destroyed on return. serverInfo is asked as
// well, so a refusal that shows up only after connecting is also caught.
MicrophoneAuthorizationStatus PulseAudioMicrophoneAuthorizer::authorizationStatus() {
    platform::pulse::SerialQueue queue("kestu-mic-check");
    platform::pulse::Capture connection(queue, PulseAudioCaptureSession::clientName, soundServer_);
    try {
        connection.connect();
        connection.serverInfo();
    } catch (const platform::pulse::PulseError& error) {
        if (error.isAccessDenied()) return MicrophoneAuthorizationStatus::denied;
    }
    return MicrophoneAuthorizationStatus::authorized;
}

bool PulseAudioMicrophoneAuthorizer::requestAccess() {
    // No question is asked here: the check simply runs again, so true means only authorized.
    return authorizationStatus() == MicrophoneAuthorizationStatus::authorized;
}

PulseAudioMeetingRecorder::PulseAudioMeetingRecorder(MeetingAssetStore assets,
                                                     std::shared_ptr<MicrophoneAuthorizing> authorizer,
                                                     std::string soundServer)
    : assets_(std::move(assets)),
      authorizer_(authorizer ? std::move(authorizer) : std::make_shared<PulseAudioMicrophoneAuthorizer>(soundServer)),
      soundServer_(std::move(soundServer)) {}

PulseAudioMeetingRecorder::~PulseAudioMeetingRecorder() = default;

void PulseAudioMeetingRecorder::requestMicrophoneAccess() {
    switch (authorizer_->authorizationStatus()) {
    case MicrophoneAuthorizationStatus::authorized:
        return;
    case MicrophoneAuthorizationStatus::notDetermined:
        if (authorizer_->requestAccess()) return;
        throw MeetingFailure::microphonePermission();
    case MicrophoneAuthorizationStatus::restricted:
    case MicrophoneAuthorizationStatus::denied:
        break;
    }
    throw MeetingFailure::microphonePermission();
}

void PulseAudioMeetingRecorder::start(const MeetingID& meeting, InterruptionHandler onInterruption) {
    std::lock_guard operation(operations_);
    // The busy check comes first, so a second start during a recording checks no access.
    if (session_) throw MeetingFailure::busy();
    requestMicrophoneAccess();

    const auto folder = assets_.meetingFolder(meeting);
    const auto recording = folder / MeetingAssetStore::recordingFileName;
    std::error_code ec;
    // This is read before the folder is prepared. A status that cannot be read yields a type other
    // than not_found, so such a folder is never removed.
    const bool folderExisted = std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found;
    // A recording that does not start leaves no folder of its own behind: the meeting is deleted,
    // and nothing would ever remove an empty folder named after it. Only an empty folder goes.
    const auto removeNewFolder = [&] {
        std::error_code ignored;
        if (!folderExisted) std::filesystem::remove(folder, ignored);
    };
    try {
        try {
            assets_.prepareMeetingFolder(meeting);
        } catch (const std::filesystem::filesystem_error& error) {
            throw MeetingFailure::storage(describe(error));
        }
        // A recording left from an earlier run is deleted so that the session writes a fresh file.
        // A failed removal becomes a storage failure naming the path.
        if (std::filesystem::symlink_status(recording, ec).type() != std::filesystem::file_type::not_found) {
            std::filesystem::remove(recording, ec);
            if (ec) throw MeetingFailure::storage(ec.message() + " (" + recording.string() + ")");
        }
        auto session = std::make_unique<PulseAudioCaptureSession>(recording, std::move(onInterruption), soundServer_);
        try {
            session->start();
        } catch (const MeetingFailure&) {
            throw;
        } catch (const std::exception& error) {
            throw MeetingFailure::recording(error.what());
        }
        // session_ is set only after a successful start, so a failed start leaves the recorder
        // free for another one.
        session_ = std::move(session);
    } catch (...) {
        removeNewFolder();
        throw;
    }
    meetingID_ = meeting;
    // Clearing this means a later stop for the previous meeting no longer replays its outcome.
    finalizedRecording_.reset();
}

MeetingRecordingResult PulseAudioMeetingRecorder::stop(const MeetingID& meeting) {
    std::lock_guard operation(operations_);
    // A stop for the meeting stopped last replays it: it rethrows the same exception object, or
    // returns the same result.
    if (finalizedRecording_ && finalizedRecording_->meeting == meeting) {
        if (finalizedRecording_->failure) std::rethrow_exception(finalizedRecording_->failure);
        return *finalizedRecording_->result;
    }
    if (!meetingID_ || *meetingID_ != meeting) throw MeetingFailure::invalidState();
    if (!session_) throw MeetingFailure::invalidState();

    // The session is moved out before it stops, so even a throwing stop leaves the recorder free,
    // and the session is destroyed when this call ends.
    auto session = std::move(session_);
    meetingID_.reset();
    double duration = 0;
    try {
        try {
            duration = session->stop();
        } catch (const MeetingFailure&) {
            throw;
        } catch (const AudioStatusFailure& error) {
            throw MeetingFailure::recording(error.what()).withDiskWriteError(error.diskWriteError());
        } catch (const std::exception& error) {
            throw MeetingFailure::recording(error.what());
        }
    } catch (const MeetingFailure&) {
        // What the disk still plays is kept together with the failure, for keptRecording and for
        // repeated stops.
        finalizedRecording_ = FinalizedRecording{meeting, keptAfterFailure(meeting), std::current_exception()};
        throw;
    }
    MeetingRecordingResult result{duration, MeetingAssetStore::recordingFileName};
    finalizedRecording_ = FinalizedRecording{meeting, result, nullptr};
    return result;
}

std::optional<MeetingRecordingResult> PulseAudioMeetingRecorder::keptRecording(const MeetingID& meeting) {
    std::lock_guard operation(operations_);
    // Answers only after a failed stop of this meeting. A successful stop's result is not returned
    // here.
    if (!finalizedRecording_ || finalizedRecording_->meeting != meeting || !finalizedRecording_->failure) {
        return std::nullopt;
    }
    return finalizedRecording_->result;
}

std::optional<MeetingRecordingResult> PulseAudioMeetingRecorder::keptAfterFailure(const MeetingID& meeting) const {
    // The audio that plays, not what the writer counted or the file declares: on a full disk the
    // last fragment's header can reach the disk with only part of its data, or be cut itself.
    return assets_.readableRecording(meeting);
}

} // namespace kestu
