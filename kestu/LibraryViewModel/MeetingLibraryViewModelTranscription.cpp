// Transcription configuration, retries and retranscription. A meeting takes one change of its
// speech model or language at a time, and none while it is retranscribed; after a choice of model
// the model list is read again, whatever the outcome. A meeting's transcription error is cleared
// when a new attempt starts and kept beside the meeting when one fails.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include "kestu/LibraryViewModel/MeetingLibraryViewModelWork.h"
#include "kestu/Model/FailureWrapping.h"

namespace kestu {

PendingOperation* MeetingLibraryViewModel::selectTranscriptionModel(TranscriptionModelID model) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // Any running model or language change of this meeting refuses a second one, as does its
    // retranscription. A summary being written does not.
    if (!id || retranscribingMeetingID_ == id || selectingTranscriptionConfigurationMeetingIDs_.contains(*id)) {
        return refuse(operation);
    }
    setTranscriptionError(*id, std::nullopt);
    setSelectingTranscriptionConfiguration(*id, true);
    // Whatever the outcome, the model list is read again (the choice may have validated a model).
    // The operation ends after that with the choice's outcome.
    auto reload = [this, id = *id, operation](std::exception_ptr choiceError) {
        // The configuration flag is cleared only once the list has been read again. Until then the
        // meeting stays blocked for summaries and for further changes. settle then ends the
        // operation with the choice's own error, or as done.
        auto finish = [this, id, operation, choiceError] {
            setSelectingTranscriptionConfiguration(id, false);
            settle(operation, choiceError);
        };
        // A failed reread is swallowed: the old model list stays, and the operation still ends
        // with the choice's outcome.
        run([load = dependencies_.loadTranscriptionModels] { return load->execute(); },
            [this, finish](TranscriptionModelSnapshot snapshot) {
                setTranscriptionModels(std::move(snapshot));
                finish();
            },
            [finish](std::exception_ptr) { finish(); });
    };
    run([select = dependencies_.selectTranscriptionModel, id = *id, model] { select->execute(id, model); },
        [this, id = *id, model, reload] {
            const std::size_t index = indexOfMeeting(id);
            if (index < meetings_.size()) {
                // The model is written first. The language is then worked out by the new model
                // from the language the meeting already had, and written in a second replace.
                replaceMeetingAt(index, meetings_[index].withTranscriptionModelID(model));
                const TranscriptionLanguageID language =
                    model.resolveLanguageID(meetings_[index].transcriptionLanguageID());
                replaceMeetingAt(index, meetings_[index].withTranscriptionLanguageID(language));
            }
            // A null error makes the reread end the operation as done.
            reload(nullptr);
        },
        [this, id = *id, reload](std::exception_ptr error) {
            setTranscriptionError(id, errorDescription(error));
            // The error is kept beside the meeting and also passed on, so the operation fails with
            // it after the list is read again.
            reload(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::selectTranscriptionLanguage(const TranscriptionLanguageID& language) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    if (!id || retranscribingMeetingID_ == id || selectingTranscriptionConfigurationMeetingIDs_.contains(*id)) {
        return refuse(operation);
    }
    setTranscriptionError(*id, std::nullopt);
    setSelectingTranscriptionConfiguration(*id, true);
    // A language choice does not reread the model list. It clears the configuration flag itself on
    // both paths.
    run([select = dependencies_.selectTranscriptionLanguage, id = *id, language] { select->execute(id, language); },
        [this, id = *id, language, operation] {
            const std::size_t index = indexOfMeeting(id);
            if (index < meetings_.size()) {
                replaceMeetingAt(index, meetings_[index].withTranscriptionLanguageID(language));
            }
            setSelectingTranscriptionConfiguration(id, false);
            if (operation) operation->succeed();
        },
        [this, id = *id, operation](std::exception_ptr error) {
            setTranscriptionError(id, errorDescription(error));
            setSelectingTranscriptionConfiguration(id, false);
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::retranscribeSelectedMeeting() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<Meeting> meeting = selectedMeeting();
    // Retranscription also needs the meeting's own canRetranscribe. It is refused while a summary
    // is being written or a configuration change runs, because those states block each other.
    if (!meeting || !meeting->canRetranscribe() || summarizingMeetingIDs_.contains(meeting->id()) ||
        selectingTranscriptionConfigurationMeetingIDs_.contains(meeting->id())) {
        return refuse(operation);
    }
    const MeetingID id = meeting->id();
    setTranscriptionError(id, std::nullopt);
    setRetranscribingMeetingID(id);
    setRetranscriptionProgress(TranscriptionProgress::preparing);
    // Playback is paused before the recording is transcribed anew.
    pausePlayback();
    // The worker's progress callback holds this QPointer, not the raw pointer, and hands it to
    // postTo with the meeting's id.
    const QPointer<MeetingLibraryViewModel> self(this);
    // Both outcomes clear the progress and the retranscribing id before settling. The block on
    // summaries and configuration thus lifts even after a failure.
    auto finish = [this, operation](std::exception_ptr error) {
        setRetranscriptionProgress(std::nullopt);
        setRetranscribingMeetingID(std::nullopt);
        settle(operation, error);
    };
    run(
        [retranscribe = dependencies_.retranscribe, id, self] {
            return retranscribe->execute(
                id, [self, id](TranscriptionProgress stage) { postRetranscriptionProgress(stage, self, id); });
        },
        [this, finish](const Meeting& updated) {
            // The new transcript is stored before finish clears the progress, so the view never
            // shows no progress beside the old text.
            upsertMeeting(updated);
            record("meeting_retranscribed");
            finish(nullptr);
        },
        [this, id, finish](std::exception_ptr error) {
            setTranscriptionError(id, errorDescription(error));
            finish(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::retryTranscription() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<Meeting> meeting = selectedMeeting();
    // Only canRetryTranscription can refuse a retry. Summaries and configuration changes do not
    // block it.
    if (!meeting || !meeting->canRetryTranscription()) return refuse(operation);
    const MeetingID id = meeting->id();
    // A retry's failure goes to the general error message, not beside the meeting, so both are
    // cleared as it starts.
    setErrorMessage(std::nullopt);
    setTranscriptionError(id, std::nullopt);
    const QPointer<MeetingLibraryViewModel> self(this);
    auto finish = [this, operation](std::exception_ptr error) {
        setTranscriptionProgress(std::nullopt);
        // refreshSelection resets the selected meeting's title, clock and audio. The selection may
        // by then be another meeting than the retried one.
        refreshSelection();
        settle(operation, error);
    };
    run(
        [retry = dependencies_.retryTranscription, id, self] {
            return retry->execute(id, [self](TranscriptionProgress stage) { postTranscriptionProgress(stage, self); });
        },
        [this, finish](const Meeting& updated) {
            upsertMeeting(updated);
            record("meeting_transcription_retried");
            finish(nullptr);
        },
        [this, finish](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            finish(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::reloadTranscriptionModels() {
    QPointer<PendingOperation> operation = newOperation();
    run([load = dependencies_.loadTranscriptionModels] { return load->execute(); },
        [this, operation](TranscriptionModelSnapshot snapshot) {
            setTranscriptionModels(std::move(snapshot));
            if (operation) operation->succeed();
        },
        [operation](std::exception_ptr error) {
            // A failed reload only fails the operation: it sets no error message and keeps the old
            // list.
            if (operation) operation->fail(error);
        });
    return operation;
}

void MeetingLibraryViewModel::postRetranscriptionProgress(TranscriptionProgress stage,
                                                          QPointer<MeetingLibraryViewModel> viewModel,
                                                          const MeetingID& meetingID) {
    postTo(viewModel, [stage, meetingID](MeetingLibraryViewModel* target) {
        // A stage can arrive after finish has cleared the retranscribing id, or come from an
        // earlier meeting. Comparing against the current id drops such stale stages instead of
        // showing progress again.
        if (target->retranscribingMeetingID_ == meetingID) target->setRetranscriptionProgress(stage);
    });
}

} // namespace kestu
