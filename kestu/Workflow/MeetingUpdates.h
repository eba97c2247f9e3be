// Small steps shared by the use cases that write a meeting after a long wait, and the way a
// transcription failure reaches the user.
#pragma once

#include "kestu/Model/Meeting.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Storage/MeetingRepository.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kestu {

class MeetingRecording;

// Ends the workflow operation or mark that a use case began, when the use case's scope is left,
// whether it returns or throws.
class EndOnExit {
public:
    explicit EndOnExit(std::function<void()> end) : end_(std::move(end)) {}
    ~EndOnExit() { end_(); }
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;

private:
    std::function<void()> end_;
};

// Applies `change` to the meeting as it is stored now and saves the result, so that a rename, an
// assignment or a choice stored by someone else while this caller waited is kept. A meeting that
// is gone fails with MeetingFailure::invalidState and is not written again; the repository's
// failures are thrown unchanged.
Meeting updateStoredMeeting(MeetingRepository& repository, const MeetingID& id,
                            const std::function<Meeting(const Meeting&)>& change);

// As updateStoredMeeting, for a failure that is already being reported: every error is dropped.
void tryUpdateStoredMeeting(MeetingRepository& repository, const MeetingID& id,
                            const std::function<Meeting(const Meeting&)>& change) noexcept;

// A meeting completed with a new transcript made with that model and language; its earlier
// summary and failure message are cleared.
Meeting withNewTranscript(const Meeting& meeting, Transcript transcript, TranscriptionModelID model,
                          const TranscriptionLanguageID& language);

// A meeting marked failed with the given text.
Meeting markedFailed(const Meeting& meeting, const std::string& message);

// After the recorder failed to stop the meeting: the meeting with the audio the recorder kept
// (its recording name and duration), so that it can still be played and transcribed; unchanged
// when nothing was kept.
Meeting withKeptRecording(const Meeting& meeting, MeetingRecording& recorder);

// The failure message of a meeting whose capture ended early for `reason` and whose recording
// then failed to stop with `stopError`: the reason, then the stop's failure, then why the disk
// refused the write when it did ("The disk is full: …"), then, when audio was kept, how much
// ("The recording up to 00:14 was kept"). With audio kept, the stop's failure is not told as a
// recording that could not be made, and not at all when it is the failure the reason already
// names (the write that ended the recording).
std::string interruptedRecordingMessage(const std::string& reason, const std::exception_ptr& stopError,
                                        const std::optional<MeetingRecordingResult>& kept);

// The failure that a transcription error becomes: a MeetingFailure unchanged, anything else
// MeetingFailure::transcription with the error's description.
MeetingFailure transcriptionFailure(const std::exception_ptr& error);

} // namespace kestu
