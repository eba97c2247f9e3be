// Hand-written stand-ins for the services the workflow tests do not run for real: the AI-model
// registry, the summary generator, the speech-model manager, the recorder and the transcriber.
// Each records its calls and can be told to fail or to wait.
#pragma once

#include "kestu/AI/AIProvider.h"
#include "kestu/Model/AIFailure.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestu::testing {

// A registry of providers, each with a model list or a failure.
class FakeRegistry final : public AIModelRegistering {
public:
    struct Provider {
        AIProviderDescriptor descriptor;
        std::vector<AIModelDescriptor> models;
        std::optional<std::string> listingFailure;
    };

    void addProvider(const std::string& id, std::vector<std::string> models,
                     std::optional<std::string> listingFailure = std::nullopt) {
        Provider provider{{AIProviderID(id), id + " models", {}, {}, {}}, {}, std::move(listingFailure)};
        for (auto& model : models) provider.models.push_back({AIModelID(model), model, {}, {}});
        std::lock_guard lock(mutex_);
        providers_.push_back(std::move(provider));
    }

    std::vector<AIProviderDescriptor> providerDescriptors() override {
        std::lock_guard lock(mutex_);
        std::vector<AIProviderDescriptor> result;
        for (const auto& provider : providers_) result.push_back(provider.descriptor);
        return result;
    }

    std::vector<AIModelDescriptor> models(const AIProviderID& id) override {
        std::lock_guard lock(mutex_);
        const Provider& provider = find(id);
        if (provider.listingFailure) throw AIFailure::provider(*provider.listingFailure);
        return provider.models;
    }

    // Describes a listed model (also of a provider whose listing fails) and fails for any other.
    AIModelDescriptor model(const AIProviderID& providerID, const AIModelID& modelID) override {
        std::lock_guard lock(mutex_);
        lookups_.push_back({providerID, modelID});
        for (const auto& model : find(providerID).models) {
            if (model.id == modelID) return model;
        }
        throw AIFailure::modelUnavailable(modelID);
    }

    std::vector<AIModelSelection> lookups() const {
        std::lock_guard lock(mutex_);
        return lookups_;
    }

private:
    const Provider& find(const AIProviderID& id) const {
        for (const auto& provider : providers_) {
            if (provider.descriptor.id == id) return provider;
        }
        throw AIFailure::providerUnavailable(id);
    }

    mutable std::mutex mutex_;
    std::vector<Provider> providers_;
    std::vector<AIModelSelection> lookups_;
};

} // namespace kestu::testing
