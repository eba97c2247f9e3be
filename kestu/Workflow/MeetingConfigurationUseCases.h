// A meeting's own choices: the speech model and language of its next transcription, and the
// language model of its next summary.
#pragma once

#include "kestu/AI/AIProvider.h"
#include "kestu/Model/AIValues.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Transcription/TranscriptionModelManaging.h"
#include "kestu/Workflow/MeetingWorkflowState.h"

#include <memory>

namespace kestu {

class SelectMeetingTranscriptionModelUseCase {
public:
    virtual ~SelectMeetingTranscriptionModelUseCase() = default;
    virtual void execute(const MeetingID& id, TranscriptionModelID model) = 0;
};

class SelectMeetingTranscriptionLanguageUseCase {
public:
    virtual ~SelectMeetingTranscriptionLanguageUseCase() = default;
    virtual void execute(const MeetingID& id, const TranscriptionLanguageID& language) = 0;
};

class SelectMeetingSummaryModelUseCase {
public:
    virtual ~SelectMeetingSummaryModelUseCase() = default;
    virtual void execute(const MeetingID& id, const AIModelSelection& selection) = 0;
};

// Both speech choices run as a configuration change of the meeting in the workflow, so they never
// overlap its recording, transcription or summary. A meeting takes them when it has a recording
// and is completed, failed or interrupted.
struct DefaultSelectMeetingTranscriptionModelUseCase final : SelectMeetingTranscriptionModelUseCase {
    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<TranscriptionModelManaging> modelManager;
    std::shared_ptr<MeetingWorkflowState> workflow;

    DefaultSelectMeetingTranscriptionModelUseCase(std::shared_ptr<MeetingRepository> repository,
                                                  std::shared_ptr<TranscriptionModelManaging> modelManager,
                                                  std::shared_ptr<MeetingWorkflowState> workflow)
        : repository(std::move(repository)), modelManager(std::move(modelManager)), workflow(std::move(workflow)) {}
    // The model must be downloaded and usable. The meeting keeps its language when the model
    // accepts it, else takes the model's fallback language.
    void execute(const MeetingID& id, TranscriptionModelID model) override;
};

struct DefaultSelectMeetingTranscriptionLanguageUseCase final : SelectMeetingTranscriptionLanguageUseCase {
    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<MeetingWorkflowState> workflow;

    DefaultSelectMeetingTranscriptionLanguageUseCase(std::shared_ptr<MeetingRepository> repository,
                                                     std::shared_ptr<MeetingWorkflowState> workflow)
        : repository(std::move(repository)), workflow(std::move(workflow)) {}
    // A language that the meeting's model does not accept fails with invalidState.
    void execute(const MeetingID& id, const TranscriptionLanguageID& language) override;
};

// Holds nothing in the workflow and accepts a meeting in any status.
struct DefaultSelectMeetingSummaryModelUseCase final : SelectMeetingSummaryModelUseCase {
    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<AIModelRegistering> registry;

    DefaultSelectMeetingSummaryModelUseCase(std::shared_ptr<MeetingRepository> repository,
                                            std::shared_ptr<AIModelRegistering> registry)
        : repository(std::move(repository)), registry(std::move(registry)) {}
    // The registry's lookup of the model must succeed; its failure is thrown unchanged.
    void execute(const MeetingID& id, const AIModelSelection& selection) override;
};

} // namespace kestu
