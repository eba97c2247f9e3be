#pragma once

// A model installed on an Ollama server, presented as a language model: what the server lists
// and shows about it, the capabilities it declares, and the executor configuration of every
// generation with it. Listing and look-up ask the server; both block the calling thread.

#include "FoundationOllama/Sources/OllamaLanguageModelExecutor.h"
#include "platform/languagemodel/LanguageModel.h"
#include "platform/ollama/Values.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace foundation_ollama {

class OllamaLanguageModel final : public lm::LanguageModel {
public:
    OllamaLanguageModel(ollama::ModelIdentifier id, std::string modifiedAt, std::int64_t size, std::string digest,
                        ollama::ModelDetails details, std::set<std::string> ollamaCapabilities,
                        OllamaLanguageModelExecutor::Configuration executorConfiguration);

    const ollama::ModelIdentifier& id() const { return id_; }
    const std::string& modifiedAt() const { return modifiedAt_; }
    std::int64_t size() const { return size_; }
    const std::string& digest() const { return digest_; }
    const ollama::ModelDetails& details() const { return details_; }
    const std::set<std::string>& ollamaCapabilities() const { return ollamaCapabilities_; }
    const OllamaLanguageModelExecutor::Configuration& executorConfiguration() const { return executorConfiguration_; }

    // "thinking", and not gpt-oss (by model name or family), which cannot switch it.
    bool supportsReasoning() const;
    lm::LanguageModelCapabilities capabilities() const override;
    std::unique_ptr<lm::LanguageModelExecutor> makeExecutor() const override;

private:
    ollama::ModelIdentifier id_;
    std::string modifiedAt_;
    std::int64_t size_;
    std::string digest_;
    ollama::ModelDetails details_;
    std::set<std::string> ollamaCapabilities_;
    OllamaLanguageModelExecutor::Configuration executorConfiguration_;
};

// Every installed model that can complete text, in the server's order. One list request and one
// show request per model; any failure of the client fails the whole listing.
std::vector<std::shared_ptr<const OllamaLanguageModel>> installedModels(std::shared_ptr<const ollama::Client> client,
                                                                        OllamaOptions options, ollama::KeepAlive keepAlive);
// The installed model of that name, matched without regard to case; fails with
// FoundationOllamaError when it is not installed or cannot complete text.
std::shared_ptr<const OllamaLanguageModel> installedModel(const ollama::ModelIdentifier& id,
                                                          std::shared_ptr<const ollama::Client> client,
                                                          OllamaOptions options, ollama::KeepAlive keepAlive);

}  // namespace foundation_ollama
