// The JSON building blocks of the shared coder: nlohmann values behind strict accessors
// (nlohmann alone would turn 2.5 into 2 and NaN into null), the JSONCoding<T> forms of the
// model values, and the serialiser with sorted keys and "\/". Include it only where JSON
// is built or read; JSONCoder.h offers the same coder as plain text.
#pragma once

#include "kestu/Model/AIValues.h"
#include "kestu/Model/Date.h"
#include "kestu/Model/DiscussionSummary.h"
#include "kestu/Model/JSONCoder.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Model/Person.h"
#include "kestu/Model/Transcript.h"
#include "kestu/Model/TranscriptionModel.h"
#include "kestu/Model/UUID.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu {

// Objects keep their keys in a std::map, so serialised keys come out sorted by byte value.
using JSON = nlohmann::json;

// The position of a value in a document ("turns[2].speakerID"), for error texts. A child
// path refers to its parent, so it must not outlive it; build children as temporaries.
class JSONPath {
public:
    JSONPath() = default;
    JSONPath key(std::string_view name) const { return JSONPath(this, name, 0); }
    JSONPath index(std::size_t position) const { return JSONPath(this, {}, position + 1); }
    std::size_t depth() const { return depth_; }
    std::string toString() const;

private:
    JSONPath(const JSONPath* parent, std::string_view name, std::size_t indexPlusOne)
        : parent_(parent), name_(name), indexPlusOne_(indexPlusOne), depth_(parent->depth_ + 1) {}

    const JSONPath* parent_ = nullptr;
    std::string_view name_;
    std::size_t indexPlusOne_ = 0;
    std::size_t depth_ = 0;
};

// The JSON form of a type: static JSON encode(const T&); static T decode(const JSON&, const JSONPath&).
template <class T>
struct JSONCoding;

namespace json {

// Arrays and objects nested deeper than this are refused when read as free-form JSON
// values (AIJSONValue), so that a hostile document cannot exhaust the stack.
inline constexpr std::size_t maximumNestingDepth = 512;

[[noreturn]] void failDecoding(const JSONPath& path, std::string_view problem);
[[noreturn]] void failEncoding(const JSONPath& path, std::string_view problem);

// Strict readers: each accepts only the named JSON type.
std::string readString(const JSON& value, const JSONPath& path);
bool readBool(const JSON& value, const JSONPath& path);
// Any JSON number.
double readNumber(const JSON& value, const JSONPath& path);
// A JSON number that is an exact whole number within the signed 64-bit range (2 and 2.0
// are read, 2.5 and "2" are not).
std::int64_t readInteger(const JSON& value, const JSONPath& path);
// The value as a signed 64-bit integer when it is such a whole number, else nothing.
std::optional<std::int64_t> exactInteger(const JSON& value);
Date readDate(const JSON& value, const JSONPath& path);
UUID readUUID(const JSON& value, const JSONPath& path);

// A finite number; throws JSONEncodingError for NaN and infinities.
JSON number(double value);

// The text of the shared encoder: compact, keys sorted, "/" as "\/", invalid UTF-8
// replaced by U+FFFD. Throws JSONEncodingError when a number is not finite.
std::string serialize(const JSON& value);
// Parses JSON text; throws JSONDecodingError.
JSON parse(std::string_view text);

template <class T>
JSON encode(const T& value) {
    return JSONCoding<T>::encode(value);
}

template <class T>
T decode(const JSON& value, const JSONPath& path = JSONPath()) {
    return JSONCoding<T>::decode(value, path);
}

template <class T>
void set(JSON& object, std::string_view key, const T& value) {
    object[std::string(key)] = JSONCoding<T>::encode(value);
}

// Writes the key only when the value is present.
template <class T>
void setOptional(JSON& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = JSONCoding<T>::encode(*value);
}

} // namespace json

// Reads the members of one JSON object; fails when the value is not an object.
class JSONObjectReader {
public:
    JSONObjectReader(const JSON& value, const JSONPath& path);

    // A required member: a missing key or null fails.
    template <class T>
    T get(std::string_view key) const {
        return JSONCoding<T>::decode(require(key), path_.key(key));
    }

    // An optional member: a missing key or null gives nothing.
    template <class T>
    std::optional<T> getOptional(std::string_view key) const {
        const JSON* member = find(key);
        if (member == nullptr) return std::nullopt;
        return JSONCoding<T>::decode(*member, path_.key(key));
    }

    // The member, or nullptr when the key is missing or null.
    const JSON* find(std::string_view key) const;
    const JSON& require(std::string_view key) const;
    const JSONPath& path() const { return path_; }

private:
    const JSON& object_;
    JSONPath path_;
};

// --- Forms of plain values ----------------------------------------------------------------

template <>
struct JSONCoding<std::string> {
    static JSON encode(const std::string& value) { return value; }
    static std::string decode(const JSON& value, const JSONPath& path) { return json::readString(value, path); }
};

template <>
struct JSONCoding<double> {
    static JSON encode(double value) { return json::number(value); }
    static double decode(const JSON& value, const JSONPath& path) { return json::readNumber(value, path); }
};

template <>
struct JSONCoding<std::int64_t> {
    static JSON encode(std::int64_t value) { return value; }
    static std::int64_t decode(const JSON& value, const JSONPath& path) { return json::readInteger(value, path); }
};

template <>
struct JSONCoding<bool> {
    static JSON encode(bool value) { return value; }
    static bool decode(const JSON& value, const JSONPath& path) { return json::readBool(value, path); }
};

template <>
struct JSONCoding<Date> {
    static JSON encode(const Date& value);
    static Date decode(const JSON& value, const JSONPath& path) { return json::readDate(value, path); }
};

template <>
struct JSONCoding<UUID> {
    static JSON encode(const UUID& value) { return value.uuidString(); }
    static UUID decode(const JSON& value, const JSONPath& path) { return json::readUUID(value, path); }
};

template <class T>
struct JSONCoding<std::vector<T>> {
    static JSON encode(const std::vector<T>& values) {
        JSON array = JSON::array();
        for (const T& value : values) array.push_back(JSONCoding<T>::encode(value));
        return array;
    }
    static std::vector<T> decode(const JSON& value, const JSONPath& path) {
        if (!value.is_array()) json::failDecoding(path, "is not an array");
        std::vector<T> result;
        result.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) result.push_back(JSONCoding<T>::decode(value[i], path.index(i)));
        return result;
    }
};

// --- Forms of the model values --------------------------------------------------------------

#define KESTU_DECLARE_JSON_CODING(Type)                                                                              \
    template <>                                                                                                      \
    struct JSONCoding<Type> {                                                                                        \
        static JSON encode(const Type& value);                                                                       \
        static Type decode(const JSON& value, const JSONPath& path);                                                 \
    };

KESTU_DECLARE_JSON_CODING(SpeakerID)
KESTU_DECLARE_JSON_CODING(TimedWord)
KESTU_DECLARE_JSON_CODING(SpeakerInterval)
KESTU_DECLARE_JSON_CODING(SpeakerAttribution)
KESTU_DECLARE_JSON_CODING(AttributedWord)
KESTU_DECLARE_JSON_CODING(TranscriptTurn)
KESTU_DECLARE_JSON_CODING(Transcript)
KESTU_DECLARE_JSON_CODING(PersonID)
KESTU_DECLARE_JSON_CODING(SpeakerAssignment)
KESTU_DECLARE_JSON_CODING(MeetingID)
KESTU_DECLARE_JSON_CODING(MeetingStatus)
KESTU_DECLARE_JSON_CODING(DiscussionActionItem)
KESTU_DECLARE_JSON_CODING(DiscussionSummary)
KESTU_DECLARE_JSON_CODING(Meeting)
KESTU_DECLARE_JSON_CODING(TranscriptionModelID)
KESTU_DECLARE_JSON_CODING(TranscriptionLanguageID)
KESTU_DECLARE_JSON_CODING(AIProviderID)
KESTU_DECLARE_JSON_CODING(AIModelID)
KESTU_DECLARE_JSON_CODING(AIModelSelection)
KESTU_DECLARE_JSON_CODING(AIMessageRole)
KESTU_DECLARE_JSON_CODING(AIMessage)
KESTU_DECLARE_JSON_CODING(AIJSONValue)

#undef KESTU_DECLARE_JSON_CODING

} // namespace kestu
