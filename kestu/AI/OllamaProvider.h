// The provider of models served by an Ollama server through its public HTTP API: lists the
// installed models, describes one with its context window, answers generation requests and, at
// quit, unloads the models it used. When the server cannot be reached it asks the server runtime
// to start the local server and tries once more. Every failure reaches callers as an AIFailure.
#pragma once

#include "kestu/AI/AIProvider.h"
#include "kestu/AI/OllamaServerRuntime.h"
#include "platform/ollama/Client.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace kestu {

class AIResourceReleasing {
public:
    virtual ~AIResourceReleasing() = default;
    // Asks the back end to unload what this process loaded. Never fails; stops before the next
    // unload once the stop token asks to stop.
    virtual void releaseResources(std::stop_token stop) = 0;
};

// The Ollama provider's descriptor: id "ollama", name "Ollama", its setup link.
const AIProviderDescriptor& ollamaProviderDescriptor();
// What a failure of the Ollama client tells the user: the server's own detail, or that the answer
// could not be read.
std::string ollamaClientFailureText(const platform::ollama::ClientError& error);

struct OllamaProviderTimeouts {
    // Longest silence of the server when listing or describing models.
    std::chrono::milliseconds request = std::chrono::seconds(60);
    // Longest silence of a generation: a model on a CPU-only machine may take many minutes to
    // answer a long prompt, and says nothing until it is done.
    std::chrono::milliseconds generation = std::chrono::minutes(30);
};

// Thread-safe: the set of used models is guarded; requests run outside the lock, so several may
// be in flight at once.
class OllamaProvider final : public AIProvider, public AIResourceReleasing {
public:
    static constexpr const char* userAgent = "Kestu/1.0";
    static constexpr const char* setupURL = "https://ollama.com/download";

    using Timeouts = OllamaProviderTimeouts;

    // serverRuntime: the application's runtime; when absent the provider makes
    // OllamaServerRuntime::live for the base URL.
    explicit OllamaProvider(std::string baseURL = defaultLocalServerURL(),
                            std::shared_ptr<OllamaServerManaging> serverRuntime = nullptr, Timeouts timeouts = Timeouts());

    const AIProviderDescriptor& descriptor() const override { return descriptor_; }
    // Sorted by name, case-insensitive, runs of digits by value.
    std::vector<AIModelDescriptor> listModels() override;
    AIModelDescriptor model(const AIModelID& id) override;
    std::string generate(const AIGenerationRequest& request) override;

    void releaseResources(std::stop_token stop) override;

    // The models named by generation requests since their last successful unload.
    std::vector<std::string> usedModelIDs() const;

private:
    template <typename Call>
    auto withServerRetry(Call call) -> decltype(call());

    const AIProviderDescriptor descriptor_;
    const platform::ollama::Client client_;
    const std::shared_ptr<OllamaServerManaging> serverRuntime_;

    mutable std::mutex mutex_;
    std::set<platform::ollama::ModelIdentifier> usedModelIDs_;
};

}  // namespace kestu
