#pragma once

// The values a generation is described with: its options, the JSON Schema of a structured reply
// and the generated content that comes back. A type that a session can generate is Generable:
// it names its schema and reads itself from generated content.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::languagemodel {

struct GenerationOptions {
    // How the next token is chosen.
    struct SamplingMode {
        enum class Kind { greedy, randomTopK, randomProbabilityThreshold };

        static SamplingMode greedy() { return {Kind::greedy, 0, 0, std::nullopt}; }
        static SamplingMode randomTopK(std::int64_t k, std::optional<std::uint64_t> seed = std::nullopt) {
            return {Kind::randomTopK, k, 0, seed};
        }
        static SamplingMode randomProbabilityThreshold(double p, std::optional<std::uint64_t> seed = std::nullopt) {
            return {Kind::randomProbabilityThreshold, 0, p, seed};
        }

        Kind kind = Kind::greedy;
        std::int64_t topK = 0;
        double probabilityThreshold = 0;
        std::optional<std::uint64_t> seed;
    };

    enum class ToolCallingMode { automatic, required, disallowed };

    std::optional<SamplingMode> samplingMode;
    std::optional<double> temperature;
    std::optional<std::int64_t> maximumResponseTokens;
    ToolCallingMode toolCallingMode = ToolCallingMode::automatic;
};

enum class ReasoningLevel { low, medium, high };

struct ContextOptions {
    std::optional<ReasoningLevel> reasoningLevel;
};

// A JSON Schema under a name. The schema is held as a JSON tree, which may carry numbers that
// JSON text cannot (NaN, infinity): writing such a schema fails.
class GenerationSchema {
public:
    GenerationSchema(std::string name, const nlohmann::json& schema);

    const std::string& name() const { return name_; }
    const nlohmann::json& schema() const { return *schema_; }
    // The schema's JSON text; throws std::invalid_argument for a number JSON cannot carry.
    std::string jsonString() const;

private:
    std::string name_;
    std::shared_ptr<const nlohmann::json> schema_;
};

// Content a model generated (or a caller passes as structured input): one JSON value.
class GeneratedContent {
public:
    explicit GeneratedContent(const nlohmann::json& value);
    // Reads JSON text; throws std::invalid_argument when it is not one valid JSON document.
    static GeneratedContent fromJSON(std::string_view text);

    const nlohmann::json& value() const { return *value_; }
    std::string jsonString() const;

private:
    std::shared_ptr<const nlohmann::json> value_;
};

// Specialised for each type a session can generate:
//   static GenerationSchema generationSchema();
//   static T fromGeneratedContent(const GeneratedContent&);  // throws when the content does not fit
template <typename T>
struct Generable;

}  // namespace platform::languagemodel
