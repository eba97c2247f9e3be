/*
 * Builds the description of each failure. A MeetingFailure's description is a fixed prefix for its
 * kind followed by the text given to its factory. Only the four kinds that take text compare that
 * text in equality. PersonFailure maps its kind to a fixed sentence, and errorDescription gives
 * what() of any std::exception or a fallback text.
 */
#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/PersonFailure.h"
#include "kestu/Model/UnicodeText.h"

namespace kestu {

namespace {

const char* prefix(MeetingFailure::Kind kind) {
    switch (kind) {
    case MeetingFailure::Kind::recording: return "The meeting could not be recorded. ";
    case MeetingFailure::Kind::storage: return "The meeting could not be saved. ";
    case MeetingFailure::Kind::transcription: return "The recording was saved, but transcription failed. ";
    case MeetingFailure::Kind::summary: return "The summary could not be generated. ";
    // Access to the sound server is granted by the desktop (its sound or privacy settings, or a
    // sandbox portal), not by a settings application of ours.
    case MeetingFailure::Kind::microphonePermission:
        // The permission, busy and invalid-state factories pass empty text, so the prefix alone is
        // the description.
        return "Microphone access is required to record your voice. Allow it in your desktop\u2019s sound or privacy "
               "settings";
    case MeetingFailure::Kind::systemAudioCapturePermission:
        return "System audio recording access is required to record meeting audio. Allow it in your desktop\u2019s "
               "sound or privacy settings, then reopen Kestu";
    case MeetingFailure::Kind::busy: return "Another meeting is already recording or being transcribed";
    case MeetingFailure::Kind::invalidState: return "This meeting is not in a state that supports that action";
    }
    // Reached only for a kind outside the enumerators.
    return "";
}

// These are the kinds whose factories take a caller's text; every other kind stores empty text.
bool hasText(MeetingFailure::Kind kind) {
    return kind == MeetingFailure::Kind::recording || kind == MeetingFailure::Kind::storage ||
           kind == MeetingFailure::Kind::transcription || kind == MeetingFailure::Kind::summary;
}

} // namespace

// The description is composed once, here; withDiskWriteError copies it unchanged, so the disk
// cause never enters this text.
MeetingFailure::MeetingFailure(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(std::string(prefix(kind)) + text_) {}

MeetingFailure MeetingFailure::recording(std::string text) { return {Kind::recording, std::move(text)}; }
MeetingFailure MeetingFailure::storage(std::string text) { return {Kind::storage, std::move(text)}; }
MeetingFailure MeetingFailure::transcription(std::string text) { return {Kind::transcription, std::move(text)}; }
MeetingFailure MeetingFailure::summary(std::string text) { return {Kind::summary, std::move(text)}; }
MeetingFailure MeetingFailure::microphonePermission() { return {Kind::microphonePermission, {}}; }
MeetingFailure MeetingFailure::systemAudioCapturePermission() { return {Kind::systemAudioCapturePermission, {}}; }
MeetingFailure MeetingFailure::busy() { return {Kind::busy, {}}; }
MeetingFailure MeetingFailure::invalidState() { return {Kind::invalidState, {}}; }

// Returns a copy with only the disk cause replaced; passing nothing clears a cause set earlier.
MeetingFailure MeetingFailure::withDiskWriteError(std::optional<DiskWriteError> error) const {
    MeetingFailure failure = *this;
    failure.diskWriteError_ = error;
    return failure;
}

bool operator==(const MeetingFailure& a, const MeetingFailure& b) {
    // The disk cause is not compared. The texts are compared with canonicallyEqual instead of byte
    // by byte.
    return a.kind_ == b.kind_ && (!hasText(a.kind_) || canonicallyEqual(a.text_, b.text_));
}

// Each result is a string literal with static storage, so the pointer outlives the failure object.
const char* PersonFailure::description() const noexcept {
    switch (kind_) {
    case Kind::invalidName: return "Enter a name";
    case Kind::invalidAssignment: return "The selected speaker or person is no longer available";
    }
    return "";
}

// Rethrowing is the only way to look inside an exception_ptr. A thrown value that is not a
// std::exception gets the shared unknown-error text.
std::string errorDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknownErrorDescription;
    }
}

} // namespace kestu
