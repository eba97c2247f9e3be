// The summary-model settings: listing the providers' models with the default selection, and
// choosing the default summary model.
#pragma once

#include "kestu/AI/AIModelSelectionStore.h"
#include "kestu/AI/AIProvider.h"
#include "kestu/Model/AIValues.h"

#include <memory>

namespace kestu {

class LoadAIModelsUseCase {
public:
    virtual ~LoadAIModelsUseCase() = default;
    // Never fails: a provider whose models cannot be listed shows its error text.
    virtual AIModelsSnapshot execute() = 0;
};

class SelectDefaultAIModelUseCase {
public:
    virtual ~SelectDefaultAIModelUseCase() = default;
    virtual void execute(const AIModelSelection& selection) = 0;
};

struct DefaultLoadAIModelsUseCase final : LoadAIModelsUseCase {
    std::shared_ptr<AIModelRegistering> registry;
    std::shared_ptr<AIModelSelectionStoring> defaultModelStore;

    DefaultLoadAIModelsUseCase(std::shared_ptr<AIModelRegistering> registry,
                               std::shared_ptr<AIModelSelectionStoring> defaultModelStore)
        : registry(std::move(registry)), defaultModelStore(std::move(defaultModelStore)) {}
    // Lists the providers one after the other. A stored default that names no listed model of a
    // listed provider is removed; one whose provider failed to list its models is kept.
    AIModelsSnapshot execute() override;
};

struct DefaultSelectDefaultAIModelUseCase final : SelectDefaultAIModelUseCase {
    std::shared_ptr<AIModelRegistering> registry;
    std::shared_ptr<AIModelSelectionStoring> defaultModelStore;

    DefaultSelectDefaultAIModelUseCase(std::shared_ptr<AIModelRegistering> registry,
                                       std::shared_ptr<AIModelSelectionStoring> defaultModelStore)
        : registry(std::move(registry)), defaultModelStore(std::move(defaultModelStore)) {}
    // Asks the registry for the model first; its failure is thrown and nothing is stored.
    void execute(const AIModelSelection& selection) override;
};

} // namespace kestu
