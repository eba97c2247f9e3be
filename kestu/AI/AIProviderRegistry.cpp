/*
 * Keys the given providers by descriptor id once, at construction. Listing, describing and
 * generation are forwarded to the provider found by id, and an unknown id fails with
 * providerUnavailable. Only providerDescriptors reorders anything.
 */
#include "kestu/AI/AIProviderRegistry.h"

#include "kestu/Model/AIFailure.h"
#include "kestu/Model/UnicodeText.h"

#include <algorithm>

namespace kestu {

namespace {

std::map<AIProviderID, std::shared_ptr<AIProvider>> keyed(std::vector<std::shared_ptr<AIProvider>> providers) {
    std::map<AIProviderID, std::shared_ptr<AIProvider>> map;
    for (auto& provider : providers) {
        // Null entries are skipped rather than stored.
        if (!provider) continue;
        const AIProviderID id = provider->descriptor().id;
        // emplace leaves an existing entry alone, so of two providers with the same id the one
        // earlier in the vector wins. The id is copied out before the pointer is moved.
        map.emplace(id, std::move(provider));
    }
    return map;
}

}  // namespace

AIProviderRegistry::AIProviderRegistry(std::vector<std::shared_ptr<AIProvider>> providers)
    : providers_(keyed(std::move(providers))) {}

std::vector<AIProviderDescriptor> AIProviderRegistry::providerDescriptors() {
    std::vector<AIProviderDescriptor> descriptors;
    descriptors.reserve(providers_.size());
    for (const auto& [id, provider] : providers_) descriptors.push_back(provider->descriptor());
    // Descriptors arrive in id order from the map, and stable_sort keeps that order among equal
    // names.
    std::stable_sort(descriptors.begin(), descriptors.end(), [](const auto& a, const auto& b) {
        return localizedStandardCompare(a.name, b.name) < 0;
    });
    return descriptors;
}

AIProvider& AIProviderRegistry::provider(const AIProviderID& id) const {
    const auto found = providers_.find(id);
    if (found == providers_.end()) throw AIFailure::providerUnavailable(id);
    // The map's shared_ptr keeps the provider alive for as long as the registry exists.
    return *found->second;
}

std::vector<AIModelDescriptor> AIProviderRegistry::models(const AIProviderID& id) { return provider(id).listModels(); }

AIModelDescriptor AIProviderRegistry::model(const AIProviderID& id, const AIModelID& model) {
    return provider(id).model(model);
}

std::string AIProviderRegistry::generate(const AIProviderID& id, const AIGenerationRequest& request) {
    return provider(id).generate(request);
}

}  // namespace kestu
