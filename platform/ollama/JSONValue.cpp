/*
 * Converts between JSONValue and nlohmann::json in both directions, recursing through arrays and
 * objects, and builds parsing, writing and keyed lookup on those two conversions. parse lets
 * nlohmann read the text and then converts the result, while dump converts back and lets nlohmann
 * write it. Unsigned integers too large for int64 become doubles when read, and NaN or infinite
 * doubles are refused when written.
 */
#include "platform/ollama/JSONValue.h"

#include "platform/ollama/JsonConversion.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace platform::ollama {

namespace detail {

JSONValue fromNlohmann(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::null: return JSONValue(nullptr);
        case nlohmann::json::value_t::boolean: return JSONValue(json.get<bool>());
        case nlohmann::json::value_t::number_integer: return JSONValue(json.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto value = json.get<std::uint64_t>();
            // Unsigned values that fit stay integers, so 42 reads as an integer either way;
            // 9223372036854775808 (2^63) is one past the int64 maximum and becomes a double, which
            // may lose exact digits for larger values.
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return JSONValue(static_cast<std::int64_t>(value));
            }
            return JSONValue(static_cast<double>(value));
        }
        case nlohmann::json::value_t::number_float: return JSONValue(json.get<double>());
        case nlohmann::json::value_t::string: return JSONValue(json.get<std::string>());
        case nlohmann::json::value_t::array: {
            JSONValue::Array array;
            array.reserve(json.size());
            for (const auto& element : json) array.push_back(fromNlohmann(element));
            return JSONValue(std::move(array));
        }
        case nlohmann::json::value_t::object: {
            JSONValue::Object object;
            // The std::map keeps keys sorted, so dumping a parsed object writes its members in key
            // order, not in the order of the text.
            for (const auto& [key, element] : json.items()) object.emplace(key, fromNlohmann(element));
            return JSONValue(std::move(object));
        }
        // Kinds with no JSONValue alternative land here, such as a discarded value or binary data.
        default: throw std::invalid_argument("unsupported JSON value");
    }
}

nlohmann::json toNlohmann(const JSONValue& value) {
    return std::visit(
        [](const auto& payload) -> nlohmann::json {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON text has no form for NaN or infinity, so these are refused here rather than
                // written as something else.
                if (!std::isfinite(payload)) throw std::invalid_argument("JSON cannot carry a NaN or infinite number");
                return payload;
            } else if constexpr (std::is_same_v<T, JSONValue::Array>) {
                auto array = nlohmann::json::array();
                for (const auto& element : payload) array.push_back(toNlohmann(element));
                return array;
            } else if constexpr (std::is_same_v<T, JSONValue::Object>) {
                auto object = nlohmann::json::object();
                for (const auto& [key, element] : payload) object[key] = toNlohmann(element);
                return object;
            } else {
                // bool, int64 and string convert directly.
                return payload;
            }
        },
        value.storage());
}

}  // namespace detail

const JSONValue& JSONValue::operator[](const std::string& key) const {
    // A static null lets a miss return a reference that outlives the call, so chained lookups such
    // as value["a"]["b"] on absent keys stay null instead of failing.
    static const JSONValue missing;
    const auto* object = asObject();
    if (!object) return missing;
    const auto found = object->find(key);
    return found == object->end() ? missing : found->second;
}

JSONValue JSONValue::parse(std::string_view text) {
    // With exceptions turned off, nlohmann marks bad text as discarded; this turns it into
    // std::invalid_argument, the one exception callers see.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) throw std::invalid_argument("not valid JSON");
    return detail::fromNlohmann(json);
}

std::string JSONValue::dump() const {
    // Indent -1 writes compact text, false keeps non-ASCII as UTF-8, and invalid UTF-8 in strings
    // is replaced instead of making dump throw.
    return detail::toNlohmann(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace platform::ollama
