// The language-model back ends and the catalogue through which the rest of the application sees
// them: a provider describes itself, lists and describes its models and answers one generation
// request; a registry offers the providers' models and forwards requests to them.
//
// Every operation blocks the calling thread until it is done; call them from worker threads.
// Failures are AIFailure values, or whatever a provider reports, passed on unchanged.
#pragma once

#include "kestu/Model/AIValues.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestu {

// One generation request, built by the caller for a single call.
struct AIGenerationRequest {
    AIModelID modelID;
    std::vector<AIMessage> messages;
    AIResponseFormat responseFormat = AIResponseFormat::text();
    double temperature = 0;
    // The context, in tokens, that the caller sized its prompt for. A provider whose server
    // otherwise applies a smaller default context of its own asks for this one, so that a long
    // prompt is not cut off silently. Absent: the provider's default.
    std::optional<std::int64_t> contextWindowTokens;
};

class AIProvider {
public:
    virtual ~AIProvider() = default;

    // Readable from any thread at any time.
    virtual const AIProviderDescriptor& descriptor() const = 0;
    // The models that the back end can use now.
    virtual std::vector<AIModelDescriptor> listModels() = 0;
    virtual AIModelDescriptor model(const AIModelID& id) = 0;
    // The reply text.
    virtual std::string generate(const AIGenerationRequest& request) = 0;
};

class AIModelRegistering {
public:
    virtual ~AIModelRegistering() = default;

    // Never fails.
    virtual std::vector<AIProviderDescriptor> providerDescriptors() = 0;
    virtual std::vector<AIModelDescriptor> models(const AIProviderID& provider) = 0;
    virtual AIModelDescriptor model(const AIProviderID& provider, const AIModelID& model) = 0;
};

class AIProviderRegistering : public virtual AIModelRegistering {
public:
    virtual std::string generate(const AIProviderID& provider, const AIGenerationRequest& request) = 0;
};

}  // namespace kestu
