// Summaries and their AI model: one summary is written per meeting at a time, never while the
// meeting is retranscribed or its transcription configured; a failure is kept beside the meeting
// and cleared when the next attempt starts.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include "kestu/LibraryViewModel/MeetingLibraryViewModelWork.h"
#include "kestu/Model/FailureWrapping.h"

namespace kestu {

// A meeting is blocked while it is the one being retranscribed or while a change of its speech
// model or language is running. Both requests in this file refuse it then, and MeetingSummaryState
// asks the same question to grey out its tab. A running summary does not count here, so
// generateSummary checks the summarizing set on its own.
bool MeetingLibraryViewModel::isSummaryBlocked(const MeetingID& id) const {
    return retranscribingMeetingID_ == id || selectingTranscriptionConfigurationMeetingIDs_.contains(id);
}

PendingOperation* MeetingLibraryViewModel::generateSummary() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // refuse fails the operation with MeetingFailure::invalidState and hands it back already
    // ended. The caller gets it either way and need not tell a refusal from a failed run.
    if (!id || summarizingMeetingIDs_.contains(*id) || isSummaryBlocked(*id)) return refuse(operation);
    setSummarizing(*id, true);
    setSummaryError(*id, std::nullopt);
    run([generate = dependencies_.generateSummary, id = *id] { return generate->execute(id); },
        [this, id = *id, operation](const Meeting& meeting) {
            // The updated meeting replaces the stored one before the summarizing flag drops. The
            // tab therefore never shows the flag off beside the old summary.
            upsertMeeting(meeting);
            record("meeting_summary_generated");
            setSummarizing(id, false);
            if (operation) operation->succeed();
        },
        [this, id = *id, operation](std::exception_ptr error) {
            setSummaryError(id, errorDescription(error));
            setSummarizing(id, false);
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::selectSummaryModel(const AIModelSelection& selection) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // Unlike generation, a model choice is not refused while a summary is being written.
    if (!id || isSummaryBlocked(*id)) return refuse(operation);
    setSummaryError(*id, std::nullopt);
    run([select = dependencies_.selectSummaryModel, id = *id, selection] { select->execute(id, selection); },
        [this, id = *id, selection, operation] {
            const std::size_t index = indexOfMeeting(id);
            // An index at or past the end means the meeting left the list meanwhile. The choice is
            // then not written locally, yet the operation still succeeds.
            if (index < meetings_.size()) upsertMeeting(meetings_[index].withSummaryModelSelection(selection));
            if (operation) operation->succeed();
        },
        [this, id = *id, operation](std::exception_ptr error) {
            setSummaryError(id, errorDescription(error));
            if (operation) operation->fail(error);
        });
    return operation;
}

} // namespace kestu
