#pragma once

// Models of the fake Ollama server and requests for them, shared by the module's tests.

#include "FoundationOllama/Sources/OllamaLanguageModel.h"
#include "platform/ollama/testing/FakeOllamaServer.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace foundation_ollama::testing {

inline std::shared_ptr<const ollama::Client> clientFor(const platform::ollama::testing::FakeOllamaServer& server,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return std::make_shared<const ollama::Client>(
        ollama::ClientConfiguration{server.baseURL(), "Kestu/1.0", timeout, timeout});
}

// A model value made by hand, for conversions that ask no server.
inline OllamaLanguageModel modelWith(std::set<std::string> capabilities, const std::string& name = "llama3.2:3b",
                                     const std::string& family = "llama") {
    ollama::ModelDetails details;
    details.family = family;
    return OllamaLanguageModel(*ollama::ModelIdentifier::parse(name), "", 0, "", details, std::move(capabilities),
                               OllamaLanguageModelExecutor::Configuration{});
}

}  // namespace foundation_ollama::testing
