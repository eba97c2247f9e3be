// Builds the settings window's two view models once, at start-up, from the service bundles, and
// keeps them for the life of the application: every opening of the window shows the same two.
#pragma once

// Qt's "forever" keyword macro would break the Ollama client's KeepAlive::forever, which the
// service bundles bring in; nothing here uses the macro.
#ifdef forever
#undef forever
#endif
#include "kestu/Workflow/ServiceBundles.h"

#include "kestu/Settings/AISettingsViewModel.h"
#include "kestu/Settings/TranscriptionSettingsViewModel.h"

#include <memory>

namespace kestu {

class SettingsFactory {
public:
    // On the GUI thread. The bundles are dropped once the view models hold their use cases.
    SettingsFactory(TranscriptionServices transcription, AIServices ai);

    SettingsFactory(const SettingsFactory&) = delete;
    SettingsFactory& operator=(const SettingsFactory&) = delete;

    TranscriptionSettingsViewModel& transcriptionViewModel() const { return *transcriptionViewModel_; }
    AISettingsViewModel& aiViewModel() const { return *aiViewModel_; }

private:
    const std::unique_ptr<TranscriptionSettingsViewModel> transcriptionViewModel_;
    const std::unique_ptr<AISettingsViewModel> aiViewModel_;
};

}  // namespace kestu
