// The composition root of the library side: one workflow state shared by every use case that
// starts, ends or checks long-running work, one value of every library use case, the people
// operations bound to the repository, and the view model every library window shares.
#pragma once

#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"
#include "kestu/Workflow/MeetingWorkflowState.h"

#include <memory>

namespace kestu {

// The bundles (ServiceBundles.h) reach the Ollama client's headers, which name an enumerator
// `forever`, a macro of Qt's: a file that includes both includes ServiceBundles.h first.
struct MeetingServices;
struct TranscriptionServices;
struct AIServices;

class MeetingLibraryFactory {
public:
    // Starts nothing: the view model loads when a window first asks it to. Created on the GUI
    // thread. Without a clock the system's is used; without analytics, the process-wide sender.
    MeetingLibraryFactory(const MeetingServices& meetings, const TranscriptionServices& transcription,
                          const AIServices& ai, std::shared_ptr<LibraryClock> clock = nullptr,
                          std::shared_ptr<AnalyticsCapturing> analytics = nullptr);

    MeetingLibraryViewModel* viewModel() const { return viewModel_.get(); }
    // The one workflow state of the application.
    const std::shared_ptr<MeetingWorkflowState>& workflow() const { return workflow_; }

    // The view model's dependencies built over these services and that workflow.
    static MeetingLibraryViewModel::Dependencies makeDependencies(const MeetingServices& meetings,
                                                                  const TranscriptionServices& transcription,
                                                                  const AIServices& ai,
                                                                  const std::shared_ptr<MeetingWorkflowState>& workflow);

private:
    std::shared_ptr<MeetingWorkflowState> workflow_;
    std::unique_ptr<MeetingLibraryViewModel> viewModel_;
};

} // namespace kestu
