// The language-model part of the application's service graph, built from a choice of wiring:
// the provider registry with the chunked JSON summary service, or the language-model interface
// with FoundationModelsService. The shell puts the pieces into its AI service bundle.
#pragma once

#include "kestu/AI/AIProvider.h"
#include "kestu/AI/DiscussionSummaryService.h"
#include "kestu/AI/OllamaProvider.h"
#include "kestu/AI/OllamaServerRuntime.h"
#include "kestu/Model/Date.h"

#include <functional>
#include <memory>
#include <string>

namespace kestu {

enum class LanguageModelWiring {
    // Ollama provider in a registry, chunked JSON summaries; the provider unloads its models at quit.
    ollamaRegistry,
    // FoundationModelsService as catalogue and summary generator; nothing to release at quit.
    foundationModels,
};

struct LanguageModelServices {
    std::shared_ptr<AIModelRegistering> registry;
    std::shared_ptr<DiscussionSummaryGenerating> summaryGenerator;
    std::shared_ptr<AIResourceReleasing> resourceReleaser;  // absent for foundationModels
};

// serverURL: the Ollama server both wirings talk to (the default local server in the
// application); serverRuntime: the application's one runtime for it.
LanguageModelServices makeLanguageModelServices(LanguageModelWiring wiring,
                                                std::shared_ptr<OllamaServerManaging> serverRuntime,
                                                const std::string& serverURL = defaultLocalServerURL(),
                                                std::function<Date()> now = [] { return Date::now(); });

}  // namespace kestu
