#pragma once

// Carries out one generation for an Ollama language model: checks the request against the
// model's capabilities, sends one streamed chat to the server and writes the reply into the
// channel as reasoning, response and tool-call events, ending with the reply's metadata and token
// usage. Blocks the calling thread; the request's stop token cancels it.

#include "platform/languagemodel/LanguageModel.h"
#include "platform/ollama/Client.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace foundation_ollama {

class OllamaLanguageModel;

namespace lm = platform::languagemodel;
namespace ollama = platform::ollama;

using OllamaOptions = std::map<std::string, ollama::JSONValue>;

class OllamaLanguageModelExecutor final : public lm::LanguageModelExecutor {
public:
    struct Configuration {
        // Shared with every model and executor made from it; the pointer is the client's identity.
        std::shared_ptr<const ollama::Client> client;
        OllamaOptions options;
        ollama::KeepAlive keepAlive = ollama::KeepAlive::serverDefault();

        const ollama::Client* clientID() const { return client.get(); }

        friend bool operator==(const Configuration& a, const Configuration& b) {
            return a.clientID() == b.clientID() && a.options == b.options && a.keepAlive == b.keepAlive;
        }
    };

    enum class OutputEntry { reasoning, response, toolCalls };

    struct PendingToolCall {
        std::string name;
        std::string arguments;  // JSON text
    };

    struct OutputState {
        std::optional<OutputEntry> lastEntry;
        std::optional<PendingToolCall> pendingToolCall;
    };

    explicit OllamaLanguageModelExecutor(Configuration configuration) : configuration_(std::move(configuration)) {}

    const Configuration& configuration() const { return configuration_; }

    // Fails with std::invalid_argument when the model is not an OllamaLanguageModel.
    void respond(const lm::LanguageModelExecutorGenerationRequest& request, const lm::LanguageModel& model,
                 lm::LanguageModelExecutorGenerationChannel& channel) override;
    void respond(const lm::LanguageModelExecutorGenerationRequest& request, const OllamaLanguageModel& model,
                 lm::LanguageModelExecutorGenerationChannel& channel);

    // The request options: the base, overridden by what the generation options set.
    static OllamaOptions ollamaOptions(const lm::GenerationOptions& options, const OllamaOptions& base);
    // Writes one streamed chunk into the channel and returns the state for the next one.
    static OutputState emitChunk(const ollama::ChatResponse& chunk, OutputState state,
                                 const lm::LanguageModelExecutorGenerationRequest& request,
                                 lm::LanguageModelExecutorGenerationChannel& channel);

private:
    Configuration configuration_;
};

}  // namespace foundation_ollama

template <>
struct std::hash<foundation_ollama::OllamaLanguageModelExecutor::Configuration> {
    std::size_t operator()(const foundation_ollama::OllamaLanguageModelExecutor::Configuration& configuration) const noexcept;
};
