// Writing the summary of one completed meeting with a language model.
#pragma once

#include "kestu/AI/AIModelSelectionStore.h"
#include "kestu/AI/AIProvider.h"
#include "kestu/AI/DiscussionSummaryService.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Workflow/MeetingWorkflowState.h"

#include <memory>

namespace kestu {

class GenerateMeetingSummaryUseCase {
public:
    virtual ~GenerateMeetingSummaryUseCase() = default;
    // Returns the meeting as stored with its new summary.
    virtual Meeting execute(const MeetingID& id) = 0;
};

// One summary per meeting at a time, never while the meeting has an operation or a configuration
// change under way. No failure is wrapped: the workflow's, repository's, registry's and
// generator's failures reach the caller as they are.
struct DefaultGenerateMeetingSummaryUseCase final : GenerateMeetingSummaryUseCase {
    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<DiscussionSummaryGenerating> generator;
    std::shared_ptr<AIModelRegistering> registry;
    std::shared_ptr<AIModelSelectionStoring> defaultModelStore;
    std::shared_ptr<MeetingWorkflowState> state;

    DefaultGenerateMeetingSummaryUseCase(std::shared_ptr<MeetingRepository> repository,
                                         std::shared_ptr<DiscussionSummaryGenerating> generator,
                                         std::shared_ptr<AIModelRegistering> registry,
                                         std::shared_ptr<AIModelSelectionStoring> defaultModelStore,
                                         std::shared_ptr<MeetingWorkflowState> state)
        : repository(std::move(repository)), generator(std::move(generator)), registry(std::move(registry)),
          defaultModelStore(std::move(defaultModelStore)), state(std::move(state)) {}

    Meeting execute(const MeetingID& id) override;

    // The work between admitting and ending the summary.
    Meeting summarize(const MeetingID& id) const;
    // The meeting's own selection when the registry describes it; else the default selection,
    // whose lookup must succeed; AIFailure::noModelSelected without one.
    AIModelSelection resolveModelSelection(const Meeting& meeting) const;
};

} // namespace kestu
