/*
 * Builds the catalogue, the summary generator and, where one exists, the resource releaser for one
 * wiring choice. Both branches move the given server runtime and clock into what they build. The
 * ollamaRegistry branch uses one provider object both as the registry's only member and as the
 * releaser. The foundationModels branch uses one service both as registry and as generator.
 */
#include "kestu/AI/LanguageModelWiring.h"

#include "kestu/AI/AIProviderRegistry.h"
#include "kestu/AI/FoundationModelsService.h"

namespace kestu {

LanguageModelServices makeLanguageModelServices(LanguageModelWiring wiring,
                                                std::shared_ptr<OllamaServerManaging> serverRuntime,
                                                const std::string& serverURL, std::function<Date()> now) {
    LanguageModelServices services;
    switch (wiring) {
        case LanguageModelWiring::ollamaRegistry: {
            auto provider = std::make_shared<OllamaProvider>(serverURL, std::move(serverRuntime));
            auto registry = std::make_shared<AIProviderRegistry>(std::vector<std::shared_ptr<AIProvider>>{provider});
            services.registry = registry;
            services.summaryGenerator = std::make_shared<DiscussionSummaryService>(registry, std::move(now));
            // The releaser is the same provider that answers requests, so it unloads the models
            // that provider recorded as used.
            services.resourceReleaser = provider;
            break;
        }
        case LanguageModelWiring::foundationModels: {
            auto client = std::make_shared<const platform::ollama::Client>(
                platform::ollama::ClientConfiguration{serverURL, OllamaProvider::userAgent});
            auto service = std::make_shared<FoundationModelsService>(
                std::move(client), std::move(serverRuntime), platform::languagemodel::SystemLanguageModel::defaultModel(),
                std::nullopt, std::move(now));
            // resourceReleaser stays a null pointer in this branch, so callers must check it
            // before asking for a release.
            services.registry = service;
            services.summaryGenerator = service;
            break;
        }
    }
    return services;
}

}  // namespace kestu
