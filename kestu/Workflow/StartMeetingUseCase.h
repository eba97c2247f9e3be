// Starting a meeting, and what happens when the recorder reports that its capture was
// interrupted.
#pragma once

#include "kestu/AI/AIModelSelectionStore.h"
#include "kestu/Audio/MeetingRecording.h"
#include "kestu/Model/Date.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Transcription/TranscriptionModelSelectionStoring.h"
#include "kestu/Workflow/MeetingWorkflowState.h"
#include "kestu/Workflow/UnsavedMeetings.h"

#include <memory>
#include <optional>
#include <string>

namespace kestu {

class StartMeetingUseCase {
public:
    virtual ~StartMeetingUseCase() = default;
    // Returns the new meeting as stored, in status recording.
    virtual Meeting execute(Date startedAt) = 0;
};

// Creates the meeting with the default speech model, language and summary model, marks it as
// recording in the workflow, stores it and starts the recorder. A refused start stores nothing; a
// failed save or recorder start deletes the meeting and frees the workflow. Every failure reaches
// the caller as the workflow, repository or recorder threw it.
//
// An interruption reported by the recorder finalises the recording at once, on a thread of its
// own, and stores the meeting as interrupted without transcribing it; failures on that path are
// dropped and the workflow goes back to recording the meeting, so the user's Stop still works. A
// meeting that could not be saved is tried again, less and less often, until it is saved or no
// longer records; meanwhile `unsaved` (when given) shows it as it ended, with the reason, the save's
// failure and `waitingForSpaceMessage`.
struct DefaultStartMeetingUseCase final : StartMeetingUseCase {
    static constexpr const char* waitingForSpaceMessage = "It will be saved when disk space is freed";

    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<MeetingRecording> recorder;
    std::shared_ptr<AIModelSelectionStoring> defaultModelStore;
    std::shared_ptr<TranscriptionModelSelectionStoring> defaultTranscriptionModelStore;
    std::shared_ptr<TranscriptionLanguageSelectionStoring> defaultTranscriptionLanguageStore;
    std::shared_ptr<MeetingWorkflowState> workflow;
    std::shared_ptr<UnsavedMeetings> unsaved;

    DefaultStartMeetingUseCase(std::shared_ptr<MeetingRepository> repository,
                               std::shared_ptr<MeetingRecording> recorder,
                               std::shared_ptr<AIModelSelectionStoring> defaultModelStore,
                               std::shared_ptr<TranscriptionModelSelectionStoring> defaultTranscriptionModelStore,
                               std::shared_ptr<TranscriptionLanguageSelectionStoring> defaultTranscriptionLanguageStore,
                               std::shared_ptr<MeetingWorkflowState> workflow,
                               std::shared_ptr<UnsavedMeetings> unsaved = nullptr)
        : repository(std::move(repository)), recorder(std::move(recorder)),
          defaultModelStore(std::move(defaultModelStore)),
          defaultTranscriptionModelStore(std::move(defaultTranscriptionModelStore)),
          defaultTranscriptionLanguageStore(std::move(defaultTranscriptionLanguageStore)),
          workflow(std::move(workflow)), unsaved(std::move(unsaved)) {}

    Meeting execute(Date startedAt) override;

    // The handler given to the recorder for one meeting: starts the interruption's finalisation
    // on a new thread and returns at once.
    void handleRecordingInterruption(const MeetingID& id, const std::string& reason) const;

private:
    void finalizeInterruptedRecording(const MeetingID& id, const std::string& reason) const;
    // Stops the recording once (`ended` keeps the meeting as it ended) and saves that meeting.
    Meeting stopInterruptedRecording(const MeetingID& id, const std::string& reason,
                                     std::optional<Meeting>& ended) const;
    static Meeting shownUntilSaved(const Meeting& ended, const MeetingFailure& saveFailure);
};

} // namespace kestu
