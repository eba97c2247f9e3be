// AIFailure: the error of the summary and model-selection features; its what() is the
// user-facing text (fixed per case, or the provider's own message).
#pragma once

#include "kestu/Model/AIValues.h"

#include <iosfwd>
#include <exception>
#include <string>

namespace kestu {

class AIFailure : public std::exception {
public:
    enum class Kind { providerUnavailable, modelUnavailable, provider, noModelSelected, invalidResponse };

    static AIFailure providerUnavailable(AIProviderID id);
    static AIFailure modelUnavailable(AIModelID id);
    static AIFailure provider(std::string message);
    static AIFailure noModelSelected();
    static AIFailure invalidResponse();

    Kind kind() const { return kind_; }
    // The payloads: the provider id of providerUnavailable, the model id of
    // modelUnavailable, the message of provider; empty for the other cases.
    const AIProviderID& providerID() const { return providerID_; }
    const AIModelID& modelID() const { return modelID_; }
    const std::string& message() const { return message_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const AIFailure& a, const AIFailure& b);

private:
    AIFailure(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

    Kind kind_;
    AIProviderID providerID_;
    AIModelID modelID_;
    std::string message_;
    std::string description_;
};

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const AIFailure& value);

} // namespace kestu
