#pragma once

// The interface through which language models answer: a model declares its capabilities and
// makes an executor; an executor carries out one generation request and streams the reply into a
// channel as reasoning, response and tool-call events. Every call blocks the calling thread; a
// request's stop token cancels it.

#include "platform/languagemodel/GenerationValues.h"
#include "platform/languagemodel/Transcript.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace platform::languagemodel {

using Metadata = std::map<std::string, std::string>;

enum class Capability { guidedGeneration, toolCalling, reasoning, vision };

struct LanguageModelCapabilities {
    std::vector<Capability> capabilities;  // in declaration order

    bool contains(Capability capability) const;
    friend bool operator==(const LanguageModelCapabilities&, const LanguageModelCapabilities&) = default;
};

// A failure a model reports to the session; what() is its description.
class LanguageModelError : public std::runtime_error {
public:
    enum class Kind { unsupportedCapability, unsupportedGenerationGuide, unsupportedTranscriptContent, rateLimited, timeout };

    static LanguageModelError unsupportedCapability(Capability capability, std::string description, Metadata metadata = {});
    static LanguageModelError unsupportedGenerationGuide(std::optional<std::string> schemaName, std::string description,
                                                         Metadata metadata = {});
    static LanguageModelError unsupportedTranscriptContent(std::vector<Transcript::Entry> entries,
                                                           std::string description, Metadata metadata = {});
    // resetDate: seconds since 1970 when the limit ends, when known.
    static LanguageModelError rateLimited(std::optional<double> resetDate, std::string description, Metadata metadata = {});
    static LanguageModelError timeout(std::string description, Metadata metadata = {});

    Kind kind() const { return kind_; }
    std::optional<Capability> capability() const { return capability_; }
    const std::optional<std::string>& schemaName() const { return schemaName_; }
    const std::vector<Transcript::Entry>& entries() const { return entries_; }
    std::optional<double> resetDate() const { return resetDate_; }
    const Metadata& metadata() const { return metadata_; }

private:
    LanguageModelError(Kind kind, std::string description, Metadata metadata);

    Kind kind_;
    std::optional<Capability> capability_;
    std::optional<std::string> schemaName_;
    std::vector<Transcript::Entry> entries_;
    std::optional<double> resetDate_;
    Metadata metadata_;
};

// A generation that ended because its stop token asked it to.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The generation was cancelled"; }
};

// One event of a streamed reply, on one entry of the reply.
struct GenerationEvent {
    enum class Entry { reasoning, response, toolCalls };

    struct AppendText {
        std::string text;
        std::optional<std::string> segmentID;
        std::int64_t tokenCount = 0;
    };
    struct UpdateMetadata {
        Metadata metadata;
    };
    struct InputUsage {
        std::int64_t totalTokenCount = 0;
        std::int64_t cachedTokenCount = 0;
    };
    struct OutputUsage {
        std::int64_t totalTokenCount = 0;
        std::int64_t reasoningTokenCount = 0;
    };
    struct UpdateUsage {
        InputUsage input;
        OutputUsage output;
        Metadata metadata;
    };
    struct AppendArguments {
        std::string text;  // JSON text
        std::int64_t tokenCount = 0;
    };
    struct ToolCall {
        std::string id;
        std::string name;
        AppendArguments action;
    };
    using Action = std::variant<AppendText, UpdateMetadata, UpdateUsage, ToolCall>;

    Entry entry = Entry::response;
    std::string entryID;
    Action action;
};

class LanguageModelExecutorGenerationChannel {
public:
    virtual ~LanguageModelExecutorGenerationChannel() = default;
    // Returns once the event is taken; may throw to end the generation.
    virtual void send(const GenerationEvent& event) = 0;
};

struct LanguageModelExecutorGenerationRequest {
    std::string id;  // a UUID in canonical upper-case form
    Transcript transcript;
    ContextOptions contextOptions;
    GenerationOptions generationOptions;
    std::vector<Transcript::ToolDefinition> enabledToolDefinitions;
    std::optional<GenerationSchema> schema;
    std::stop_token stop;
};

class LanguageModel;

class LanguageModelExecutor {
public:
    virtual ~LanguageModelExecutor() = default;
    // Carries out one request for the model that made this executor, writing the reply into the
    // channel. Fails with LanguageModelError, CancellationError or the model's own errors.
    virtual void respond(const LanguageModelExecutorGenerationRequest& request, const LanguageModel& model,
                         LanguageModelExecutorGenerationChannel& channel) = 0;
};

class LanguageModel {
public:
    virtual ~LanguageModel() = default;
    virtual LanguageModelCapabilities capabilities() const = 0;
    virtual std::unique_ptr<LanguageModelExecutor> makeExecutor() const = 0;
};

// The system's own on-device model. Linux has none: the default model is always unavailable
// because the device is not eligible.
class SystemLanguageModel : public LanguageModel {
public:
    struct Availability {
        enum class UnavailableReason { deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady };

        static Availability available() { return {}; }
        static Availability unavailable(UnavailableReason reason) { return Availability{reason}; }

        bool isAvailable() const { return !reason.has_value(); }
        std::optional<UnavailableReason> reason;

        friend bool operator==(const Availability&, const Availability&) = default;
    };

    static std::shared_ptr<SystemLanguageModel> defaultModel();

    virtual Availability availability() const;
    LanguageModelCapabilities capabilities() const override;
    // The default model's executor fails every request as unsupported.
    std::unique_ptr<LanguageModelExecutor> makeExecutor() const override;
};

// A new random UUID in canonical upper-case form.
std::string newRequestID();

}  // namespace platform::languagemodel
