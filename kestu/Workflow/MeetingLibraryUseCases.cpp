#include "kestu/Workflow/MeetingLibraryUseCases.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/UnicodeText.h"

namespace kestu {

void DefaultRecoverInterruptedMeetingsUseCase::execute() {
    for (const Meeting& meeting : repository->fetchInterruptedMeetings()) {
        if (workflow) {
            const auto operation = workflow->operation();
            if (operation && operation->meetingID == meeting.id()) continue;
        }
        // Such a meeting is never stopped again, and only a stop would remove the half-written
        // copy that a process killed while finishing the recording left behind.
        assets->removeLeftoversOfInterruptedRecording(meeting.id());
        const bool recordingKept = assets->recordingExists(meeting.id());
        Meeting recovered = meeting.withStatus(MeetingStatus::interrupted)
                                .withFailureMessage(recordingKept ? recordingKeptMessage : recordingLostMessage);
        // A meeting whose process died while recording has no recording name, yet its file keeps
        // the audio up to the last fragment written: name it so that it plays and can be
        // transcribed again.
        if (recordingKept && !meeting.recordingAssetName()) {
            if (const auto recording = assets->readableRecording(meeting.id())) {
                recovered = recovered.withRecordingAssetName(recording->assetName).withDuration(recording->duration);
            }
        }
        // The repository already reports its failures as MeetingFailure; wrapping those again
        // would repeat the "could not be saved" prefix.
        wrapErrors(MeetingFailure::storage, [&] { repository->saveMeeting(recovered); });
    }
}

void DefaultRenameMeetingUseCase::execute(const MeetingID& id, const std::string& title) {
    std::optional<Meeting> meeting = repository->fetchMeeting(id);
    if (!meeting) throw MeetingFailure::invalidState();
    const std::string_view trimmed = trimmingWhitespaceAndNewlines(title);
    if (trimmed.empty()) throw MeetingFailure::invalidState();
    repository->saveMeeting(meeting->withTitle(std::string(trimmed)));
}

void DefaultDeleteMeetingUseCase::execute(const MeetingID& id) {
    if (workflow->isBusy(id)) throw MeetingFailure::invalidState();
    const std::optional<Meeting> meeting = repository->fetchMeeting(id);
    if (!meeting || meeting->status().isInProgress()) throw MeetingFailure::invalidState();
    repository->deleteMeeting(id);
    assets->deleteAssets(id);
}

} // namespace kestu
