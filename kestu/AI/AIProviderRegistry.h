// The catalogue of language-model providers over a fixed set of providers keyed by their ids.
#pragma once

#include "kestu/AI/AIProvider.h"

#include <map>
#include <memory>
#include <vector>

namespace kestu {

// Thread-safe: the map is filled when the registry is made and never changes, so several
// requests may be in flight at once.
class AIProviderRegistry final : public AIProviderRegistering {
public:
    // Providers are kept under their descriptor's id; of two with the same id the first is kept.
    explicit AIProviderRegistry(std::vector<std::shared_ptr<AIProvider>> providers);

    // Sorted by name: case-insensitive, runs of digits by value, in the current locale.
    std::vector<AIProviderDescriptor> providerDescriptors() override;
    // The rest forward to the provider unchanged; an id the registry does not hold fails with
    // AIFailure::providerUnavailable(id).
    std::vector<AIModelDescriptor> models(const AIProviderID& provider) override;
    AIModelDescriptor model(const AIProviderID& provider, const AIModelID& model) override;
    std::string generate(const AIProviderID& provider, const AIGenerationRequest& request) override;

private:
    AIProvider& provider(const AIProviderID& id) const;

    const std::map<AIProviderID, std::shared_ptr<AIProvider>> providers_;
};

}  // namespace kestu
