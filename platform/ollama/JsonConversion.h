#pragma once

// Conversions between JSONValue and nlohmann::json, for the sources of this library only.

#include "platform/ollama/JSONValue.h"

#include <nlohmann/json.hpp>

namespace platform::ollama::detail {

JSONValue fromNlohmann(const nlohmann::json& json);
// Throws std::invalid_argument for NaN or infinite numbers.
nlohmann::json toNlohmann(const JSONValue& value);

}  // namespace platform::ollama::detail
