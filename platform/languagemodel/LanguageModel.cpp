/*
 * Builds LanguageModelError values through named factories and supplies the system model for a
 * device that has none. That model is one shared default instance: it reports itself unavailable
 * because the device is not eligible, declares guided generation, and makes executors that throw
 * unsupportedCapability on every request. newRequestID gives each request a random UUID in
 * upper-case text.
 */
#include "platform/languagemodel/LanguageModel.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace platform::languagemodel {

// A linear search, so the order of the list and any duplicates do not change the answer.
bool LanguageModelCapabilities::contains(Capability capability) const {
    return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

LanguageModelError::LanguageModelError(Kind kind, std::string description, Metadata metadata)
    : std::runtime_error(std::move(description)), kind_(kind), metadata_(std::move(metadata)) {}

LanguageModelError LanguageModelError::unsupportedCapability(Capability capability, std::string description,
                                                             Metadata metadata) {
    // The private constructor sets only kind, description and metadata; each factory then fills
    // the single optional field its kind carries and leaves the others empty.
    LanguageModelError error(Kind::unsupportedCapability, std::move(description), std::move(metadata));
    error.capability_ = capability;
    return error;
}

LanguageModelError LanguageModelError::unsupportedGenerationGuide(std::optional<std::string> schemaName,
                                                                  std::string description, Metadata metadata) {
    LanguageModelError error(Kind::unsupportedGenerationGuide, std::move(description), std::move(metadata));
    error.schemaName_ = std::move(schemaName);
    return error;
}

LanguageModelError LanguageModelError::unsupportedTranscriptContent(std::vector<Transcript::Entry> entries,
                                                                    std::string description, Metadata metadata) {
    LanguageModelError error(Kind::unsupportedTranscriptContent, std::move(description), std::move(metadata));
    error.entries_ = std::move(entries);
    return error;
}

LanguageModelError LanguageModelError::rateLimited(std::optional<double> resetDate, std::string description,
                                                   Metadata metadata) {
    LanguageModelError error(Kind::rateLimited, std::move(description), std::move(metadata));
    error.resetDate_ = resetDate;
    return error;
}

LanguageModelError LanguageModelError::timeout(std::string description, Metadata metadata) {
    return LanguageModelError(Kind::timeout, std::move(description), std::move(metadata));
}

namespace {

class UnavailableExecutor final : public LanguageModelExecutor {
public:
    void respond(const LanguageModelExecutorGenerationRequest&, const LanguageModel&,
                 LanguageModelExecutorGenerationChannel&) override {
        // Throws before sending anything, so the channel receives no events and the caller sees
        // only this error.
        throw LanguageModelError::unsupportedCapability(Capability::guidedGeneration,
                                                        "This device has no system language model.");
    }
};

}  // namespace

std::shared_ptr<SystemLanguageModel> SystemLanguageModel::defaultModel() {
    // A function-local static is built once, with thread-safe initialisation since C++11, so every
    // caller gets the same pointer.
    static const auto model = std::make_shared<SystemLanguageModel>();
    return model;
}

SystemLanguageModel::Availability SystemLanguageModel::availability() const {
    return Availability::unavailable(Availability::UnavailableReason::deviceNotEligible);
}

LanguageModelCapabilities SystemLanguageModel::capabilities() const { return {{Capability::guidedGeneration}}; }

std::unique_ptr<LanguageModelExecutor> SystemLanguageModel::makeExecutor() const {
    return std::make_unique<UnavailableExecutor>();
}

std::string newRequestID() {
    uuid_t raw;
    uuid_generate_random(raw);
    // Holds the 36 characters of the 8-4-4-4-12 form plus the terminating null that
    // uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(raw, text);
    return text;
}

}  // namespace platform::languagemodel
