/*
 * Strict JSON reading and writing on top of nlohmann values. Each read checks the JSON type and
 * range and, on failure, throws a JSONDecodingError whose text names the failing position through
 * a JSONPath chain. Writing checks the whole tree for non-finite numbers before dumping, then
 * escapes every solidus. JSONObjectReader tells a missing key apart from a null one, and the Date
 * form refuses dates it cannot print.
 */
#include "kestu/Model/JSON.h"

#include <cmath>
#include <limits>

namespace kestu {

// --- Paths and errors -------------------------------------------------------------------------

std::string JSONPath::toString() const {
    // The root path has no parent and prints as empty text, which describe turns into "the
    // document".
    if (parent_ == nullptr) return {};
    // The path is rebuilt by recursing through the parent pointers, so every parent must still be
    // alive. A root with .key("turns").index(2).key("speakerID") gives "turns[2].speakerID".
    std::string text = parent_->toString();
    // A nonzero indexPlusOne_ marks an array step; zero marks an object key.
    if (indexPlusOne_ > 0) {
        text += '[';
        text += std::to_string(indexPlusOne_ - 1);
        text += ']';
    } else {
        // No dot comes before the first key, while an index appends directly: "[0].name".
        if (!text.empty()) text += ".";
        text += name_;
    }
    return text;
}

namespace json {

namespace {

std::string describe(const JSONPath& path) {
    const std::string text = path.toString();
    return text.empty() ? "the document" : "“" + text + "”";
}

const char* typeName(const JSON& value) {
    switch (value.type()) {
    case JSON::value_t::null: return "null";
    case JSON::value_t::boolean: return "a boolean";
    case JSON::value_t::string: return "a string";
    case JSON::value_t::array: return "an array";
    case JSON::value_t::object: return "an object";
    case JSON::value_t::binary: return "binary data";
    case JSON::value_t::discarded: return "nothing";
    // The three number types (signed, unsigned and floating) all fall here.
    default: return "a number";
    }
}

[[noreturn]] void failType(const JSON& value, const JSONPath& path, std::string_view expected) {
    failDecoding(path, std::string("is ") + typeName(value) + " where " + std::string(expected) + " is due");
}

// nlohmann would write NaN or infinity as null, so serialize refuses them here with the position
// of the first one found. Integer types cannot be non-finite.
void checkFinite(const JSON& value, const JSONPath& path) {
    switch (value.type()) {
    case JSON::value_t::number_float:
        if (!std::isfinite(value.get<double>())) failEncoding(path, "is not a finite number");
        break;
    case JSON::value_t::array:
        for (std::size_t i = 0; i < value.size(); ++i) checkFinite(value[i], path.index(i));
        break;
    case JSON::value_t::object:
        for (const auto& [key, member] : value.items()) checkFinite(member, path.key(key));
        break;
    default: break;
    }
}

} // namespace

void failDecoding(const JSONPath& path, std::string_view problem) {
    throw JSONDecodingError("The data could not be read: " + describe(path) + " " + std::string(problem));
}

void failEncoding(const JSONPath& path, std::string_view problem) {
    throw JSONEncodingError("The data could not be written: " + describe(path) + " " + std::string(problem));
}

// --- Strict readers -------------------------------------------------------------------------

std::string readString(const JSON& value, const JSONPath& path) {
    if (!value.is_string()) failType(value, path, "a string");
    // The string is copied out of the JSON value.
    return value.get_ref<const std::string&>();
}

bool readBool(const JSON& value, const JSONPath& path) {
    if (!value.is_boolean()) failType(value, path, "a boolean");
    return value.get<bool>();
}

double readNumber(const JSON& value, const JSONPath& path) {
    switch (value.type()) {
    // Integers beyond 2^53 in magnitude may lose their lowest digits as a double.
    case JSON::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case JSON::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case JSON::value_t::number_float: return value.get<double>();
    default: failType(value, path, "a number");
    }
}

std::optional<std::int64_t> exactInteger(const JSON& value) {
    switch (value.type()) {
    case JSON::value_t::number_integer: return value.get<std::int64_t>();
    case JSON::value_t::number_unsigned: {
        const std::uint64_t unsignedValue = value.get<std::uint64_t>();
        // Unsigned values above the signed maximum do not fit and give nothing.
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    case JSON::value_t::number_float: {
        const double d = value.get<double>();
        // [-2^63, 2^63): every double in this range that has no fraction fits exactly.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
    }
}

std::int64_t readInteger(const JSON& value, const JSONPath& path) {
    // A non-number gets a type error, while a number out of range or with a fraction gets its own
    // message.
    if (!value.is_number()) failType(value, path, "an integer");
    const std::optional<std::int64_t> integer = exactInteger(value);
    if (!integer) failDecoding(path, "is not a whole number within the 64-bit range");
    return *integer;
}

Date readDate(const JSON& value, const JSONPath& path) {
    // readString fails first, with a type error, when the value is not a string at all.
    const std::optional<Date> date = Date::fromISO8601(readString(value, path));
    if (!date) failDecoding(path, "is not an ISO-8601 date");
    return *date;
}

UUID readUUID(const JSON& value, const JSONPath& path) {
    const std::optional<UUID> uuid = UUID::parse(readString(value, path));
    if (!uuid) failDecoding(path, "is not a UUID");
    return *uuid;
}

JSON number(double value) {
    // There is no path here, so the message names "the document".
    if (!std::isfinite(value)) failEncoding(JSONPath(), "holds a number that is not finite");
    return value;
}

// --- Text -----------------------------------------------------------------------------------

std::string serialize(const JSON& value) {
    checkFinite(value, JSONPath());
    // An indent of -1 gives compact output, and invalid UTF-8 is replaced by U+FFFD instead of
    // making dump throw.
    const std::string compact = value.dump(-1, ' ', false, JSON::error_handler_t::replace);
    // A solidus can only occur inside strings, and no escape sequence of the dump holds one.
    std::string text;
    text.reserve(compact.size());
    for (char c : compact) {
        // Every '/' becomes "\/". This cannot split an escape, since the dump's escapes hold no
        // solidus.
        if (c == '/') text += "\\/";
        else text.push_back(c);
    }
    return text;
}

JSON parse(std::string_view text) {
    try {
        return JSON::parse(text.begin(), text.end());
    } catch (const JSON::parse_error& e) {
        // parse_error carries the byte position where reading stopped; other nlohmann errors give
        // the message without one.
        throw JSONDecodingError("The data could not be read: it is not valid JSON (at byte " +
                                std::to_string(e.byte) + ")");
    } catch (const JSON::exception&) {
        throw JSONDecodingError("The data could not be read: it is not valid JSON");
    }
}

} // namespace json

// --- Object reader ------------------------------------------------------------------------------

JSONObjectReader::JSONObjectReader(const JSON& value, const JSONPath& path) : object_(value), path_(path) {
    // Only a reference to the value is kept, so the JSON must outlive the reader.
    if (!value.is_object()) json::failType(value, path, "an object");
}

const JSON* JSONObjectReader::find(std::string_view key) const {
    const auto it = object_.find(key);
    // A null member counts as absent, so getOptional gives nothing for both a missing and a null
    // key.
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

const JSON& JSONObjectReader::require(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) {
        const std::string where = path_.toString();
        // A missing key is reported against the object's path, naming the key. A null member is
        // reported against the member's own path, below.
        throw JSONDecodingError("The data could not be read: the key “" + std::string(key) + "” is missing" +
                                (where.empty() ? std::string() : " in “" + where + "”"));
    }
    if (it->is_null()) json::failDecoding(path_.key(key), "is null where a value is due");
    return *it;
}

JSON JSONCoding<Date>::encode(const Date& value) {
    const std::optional<std::string> text = value.iso8601String();
    // encode has no path to hand, so the failure is reported against the whole document.
    if (!text) json::failEncoding(JSONPath(), "holds a date outside the years 0000 to 9999");
    return *text;
}

} // namespace kestu
