#pragma once

// The failures of the Ollama language models' own making; what() is the description.

#include <stdexcept>
#include <string>

namespace foundation_ollama {

class FoundationOllamaError : public std::runtime_error {
public:
    enum class Kind {
        modelNotInstalled,
        modelDoesNotSupportCompletion,
        invalidToolArguments,
        imageEncodingFailed,
        parallelToolCallsUnsupported,
        requiredToolCallMissing,
    };

    static FoundationOllamaError modelNotInstalled(const std::string& model);
    static FoundationOllamaError modelDoesNotSupportCompletion(const std::string& model);
    static FoundationOllamaError invalidToolArguments(const std::string& toolName);
    static FoundationOllamaError imageEncodingFailed();
    static FoundationOllamaError parallelToolCallsUnsupported();
    static FoundationOllamaError requiredToolCallMissing();

    Kind kind() const { return kind_; }
    // The model's text form or the tool's name; empty for the cases without one.
    const std::string& payload() const { return payload_; }

    friend bool operator==(const FoundationOllamaError& a, const FoundationOllamaError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    FoundationOllamaError(Kind kind, std::string payload, const std::string& description)
        : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace foundation_ollama
