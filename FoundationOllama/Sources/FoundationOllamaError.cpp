/*
 * Builds each kind of FoundationOllamaError through a named factory that pairs the kind with its
 * payload and a fixed English description, which becomes what(). Equality looks only at kind and
 * payload, so two errors made by the same factory with the same argument compare equal whatever
 * their text.
 */
#include "FoundationOllama/Sources/FoundationOllamaError.h"

namespace foundation_ollama {

FoundationOllamaError FoundationOllamaError::modelNotInstalled(const std::string& model) {
    return {Kind::modelNotInstalled, model, "Ollama model '" + model + "' is not installed."};
}

FoundationOllamaError FoundationOllamaError::modelDoesNotSupportCompletion(const std::string& model) {
    return {Kind::modelDoesNotSupportCompletion, model, "Ollama model '" + model + "' does not support text completion."};
}

FoundationOllamaError FoundationOllamaError::invalidToolArguments(const std::string& toolName) {
    return {Kind::invalidToolArguments, toolName, "Ollama returned invalid arguments for tool '" + toolName + "'."};
}

FoundationOllamaError FoundationOllamaError::imageEncodingFailed() {
    // The cases without a model or tool name pass an empty payload.
    return {Kind::imageEncodingFailed, {}, "The image could not be encoded for Ollama."};
}

FoundationOllamaError FoundationOllamaError::parallelToolCallsUnsupported() {
    return {Kind::parallelToolCallsUnsupported, {}, "OllamaClient 1.8.0 cannot preserve parallel tool-call identity."};
}

FoundationOllamaError FoundationOllamaError::requiredToolCallMissing() {
    return {Kind::requiredToolCallMissing, {}, "The model did not call a required tool."};
}

}  // namespace foundation_ollama
