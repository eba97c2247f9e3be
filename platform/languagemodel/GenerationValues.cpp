/*
 * Builds and writes the JSON values a generation carries. Schemas and generated content each hold
 * their JSON tree behind a shared pointer to const, so copies share one unchanging tree. Both are
 * written through written, which refuses any tree holding NaN or infinity before it dumps the
 * compact text.
 */
#include "platform/languagemodel/GenerationValues.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace platform::languagemodel {

namespace {

// Walks objects and arrays depth-first and stops at the first non-finite float; integers, strings
// and booleans are never flagged.
bool holdsNonFiniteNumber(const nlohmann::json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (holdsNonFiniteNumber(element)) return true;
        }
    }
    return false;
}

// nlohmann writes NaN and infinity as null without a word; JSON cannot carry them, so refuse.
std::string written(const nlohmann::json& value) {
    if (holdsNonFiniteNumber(value)) throw std::invalid_argument("The value holds a number that JSON cannot represent");
    // Indent -1 gives text without whitespace, and the strict handler makes dump throw on invalid
    // UTF-8 in a string rather than replace it.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

GenerationSchema::GenerationSchema(std::string name, const nlohmann::json& schema)
    : name_(std::move(name)), schema_(std::make_shared<const nlohmann::json>(schema)) {}

std::string GenerationSchema::jsonString() const { return written(*schema_); }

GeneratedContent::GeneratedContent(const nlohmann::json& value)
    : value_(std::make_shared<const nlohmann::json>(value)) {}

GeneratedContent GeneratedContent::fromJSON(std::string_view text) {
    // With exceptions turned off, malformed text comes back as a discarded value rather than a
    // parse_error.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) throw std::invalid_argument("The text is not valid JSON");
    return GeneratedContent(value);
}

std::string GeneratedContent::jsonString() const { return written(*value_); }

}  // namespace platform::languagemodel
