/*
 * Builds the settings snapshot of every provider's models and keeps the stored default summary
 * model consistent with it, clearing a stale default. A new default is saved only after the
 * registry accepts it.
 */
#include "kestu/Workflow/AIModelUseCases.h"

#include "kestu/Model/FailureWrapping.h"

#include <algorithm>

namespace kestu {

AIModelsSnapshot DefaultLoadAIModelsUseCase::execute() {
    AIModelsSnapshot snapshot;
    snapshot.providers = registry->providerDescriptors();
    for (const AIProviderDescriptor& provider : snapshot.providers) {
        try {
            // Each provider is asked separately. One that throws still gets an entry, with an
            // empty model list and its error text, and the loop goes on.
            snapshot.models[provider.id] = registry->models(provider.id);
        } catch (...) {
            snapshot.models[provider.id] = {};
            snapshot.errors[provider.id] = errorDescription(std::current_exception());
        }
    }

    const std::optional<AIModelSelection> selection = defaultModelStore->loadDefaultSelection();
    // With no stored default, nothing is checked or cleared.
    if (!selection) return snapshot;
    const bool providerListed =
        std::any_of(snapshot.providers.begin(), snapshot.providers.end(),
                    [&](const AIProviderDescriptor& provider) { return provider.id == selection->providerID; });
    const auto listed = [&] {
        const auto models = snapshot.models.find(selection->providerID);
        return models != snapshot.models.end() &&
               std::any_of(models->second.begin(), models->second.end(),
                           [&](const AIModelDescriptor& model) { return model.id == selection->modelID; });
    };
    // The default is kept when its provider is listed and that provider either failed or lists the
    // model. For example, with a provider listing models a and b and a stored model c, the store
    // is cleared and defaultSelection stays empty. listed() runs only when the provider did not
    // fail.
    if (providerListed && (snapshot.errors.contains(selection->providerID) || listed())) {
        snapshot.defaultSelection = selection;
    } else {
        defaultModelStore->clearDefaultSelection();
    }
    return snapshot;
}

void DefaultSelectDefaultAIModelUseCase::execute(const AIModelSelection& selection) {
    // The result is unused; the lookup only has to succeed for the selection to be saved.
    registry->model(selection.providerID, selection.modelID);
    defaultModelStore->saveDefaultSelection(selection);
}

} // namespace kestu
