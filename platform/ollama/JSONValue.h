#pragma once

// A JSON value as the Ollama API carries it in options, formats, tool arguments and model
// information. Integers and floating-point numbers stay apart: a whole number written with a
// fraction or exponent ("8192.0") reads as a number, not an integer.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::ollama {

class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object>;

    JSONValue() : storage_(nullptr) {}
    JSONValue(std::nullptr_t) : storage_(nullptr) {}
    JSONValue(bool value) : storage_(value) {}
    JSONValue(int value) : storage_(static_cast<std::int64_t>(value)) {}
    JSONValue(std::int64_t value) : storage_(value) {}
    JSONValue(double value) : storage_(value) {}
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(Array value) : storage_(std::move(value)) {}
    JSONValue(Object value) : storage_(std::move(value)) {}

    const Storage& storage() const { return storage_; }
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asNumber() const { return std::get_if<double>(&storage_); }
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    const Object* asObject() const { return std::get_if<Object>(&storage_); }
    // The member under the key; null when there is none or this is not an object.
    const JSONValue& operator[](const std::string& key) const;

    // Reads one JSON document; throws std::invalid_argument when it is not valid JSON.
    static JSONValue parse(std::string_view text);
    // Compact JSON text; throws std::invalid_argument for a number that JSON cannot carry (NaN,
    // infinity).
    std::string dump() const;

    friend bool operator==(const JSONValue& a, const JSONValue& b) { return a.storage_ == b.storage_; }

private:
    Storage storage_;
};

}  // namespace platform::ollama
