// Language-model values: provider and model identifiers, the summary-model selection,
// model and provider descriptors, chat messages and roles, the JSON value used for
// schemas, response formats and the models snapshot of the settings and library.
#pragma once

#include "kestu/Model/UnicodeText.h"

#include <iosfwd>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestu {

// Identifies a provider: "ollama" or "apple". Any string; canonical equality and hashing.
struct AIProviderID {
    std::string rawValue;

    AIProviderID() = default;
    explicit AIProviderID(std::string value) : rawValue(std::move(value)) {}

    friend bool operator==(const AIProviderID& a, const AIProviderID& b) {
        return canonicallyEqual(a.rawValue, b.rawValue);
    }
    friend std::weak_ordering operator<=>(const AIProviderID& a, const AIProviderID& b) {
        return canonicalCompare(a.rawValue, b.rawValue);
    }
};

// Identifies a model within its provider ("llama3.2:3b", "system-default").
struct AIModelID {
    std::string rawValue;

    AIModelID() = default;
    explicit AIModelID(std::string value) : rawValue(std::move(value)) {}

    friend bool operator==(const AIModelID& a, const AIModelID& b) { return canonicallyEqual(a.rawValue, b.rawValue); }
    friend std::weak_ordering operator<=>(const AIModelID& a, const AIModelID& b) {
        return canonicalCompare(a.rawValue, b.rawValue);
    }
};

// The model chosen for summaries.
struct AIModelSelection {
    AIProviderID providerID;
    AIModelID modelID;

    friend bool operator==(const AIModelSelection&, const AIModelSelection&) = default;
    friend std::weak_ordering operator<=>(const AIModelSelection&, const AIModelSelection&) = default;
};

// One model a provider offers.
struct AIModelDescriptor {
    AIModelID id;
    std::string name;
    std::optional<std::string> details;
    std::optional<std::int64_t> contextWindowTokens;

    friend bool operator==(const AIModelDescriptor& a, const AIModelDescriptor& b);
};

// One provider; setupURL is compared as text.
struct AIProviderDescriptor {
    AIProviderID id;
    std::string name;
    std::optional<std::string> modelsDescription;
    std::optional<std::string> setupTitle;
    std::optional<std::string> setupURL;

    friend bool operator==(const AIProviderDescriptor& a, const AIProviderDescriptor& b);
};

// Who speaks in a chat message. Usable like an enum: AIMessageRole::user, switch, ==.
class AIMessageRole {
public:
    enum Value { system, user, assistant };

    constexpr AIMessageRole(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::optional<AIMessageRole> fromRawValue(std::string_view text);
    std::string_view rawValue() const;

private:
    Value value_;
};

struct AIMessage {
    AIMessageRole role = AIMessageRole::user;
    std::string content;

    friend bool operator==(const AIMessage& a, const AIMessage& b);
};

// A JSON value, used to carry a JSON Schema to a model. An integer never equals a number.
class AIJSONValue {
public:
    using Array = std::vector<AIJSONValue>;
    // Keys compare under canonical equivalence; member order carries no meaning.
    using Object = std::map<std::string, AIJSONValue, CanonicalLess>;

    enum class Kind { boolean, integer, number, string, array, object, null };

    // The null value.
    AIJSONValue();
    static AIJSONValue boolean(bool value);
    static AIJSONValue integer(std::int64_t value);
    static AIJSONValue number(double value);
    static AIJSONValue string(std::string value);
    static AIJSONValue array(Array elements);
    static AIJSONValue object(Object members);
    static AIJSONValue null();

    // Defined out of line: GCC 12 reports false "may be used uninitialized" warnings when
    // the variant's moves are inlined into callers.
    AIJSONValue(const AIJSONValue& other);
    AIJSONValue(AIJSONValue&& other) noexcept;
    AIJSONValue& operator=(const AIJSONValue& other);
    AIJSONValue& operator=(AIJSONValue&& other) noexcept;
    ~AIJSONValue();

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    // The payload accessors; each throws std::bad_variant_access for another kind.
    bool boolValue() const { return std::get<bool>(storage_); }
    std::int64_t integerValue() const { return std::get<std::int64_t>(storage_); }
    double numberValue() const { return std::get<double>(storage_); }
    const std::string& stringValue() const { return std::get<std::string>(storage_); }
    const Array& arrayValue() const { return std::get<Array>(storage_); }
    const Object& objectValue() const { return std::get<Object>(storage_); }

    friend bool operator==(const AIJSONValue& a, const AIJSONValue& b);

private:
    using Storage = std::variant<bool, std::int64_t, double, std::string, Array, Object, std::monostate>;
    explicit AIJSONValue(Storage storage);

    Storage storage_;
};

// What kind of reply is asked of a model: JSON following a schema, or free text.
class AIResponseFormat {
public:
    enum class Kind { jsonSchema, text };

    static AIResponseFormat jsonSchema(AIJSONValue schema);
    static AIResponseFormat text();

    Kind kind() const { return kind_; }
    // The schema of `jsonSchema`; null for `text`.
    const AIJSONValue& schema() const { return schema_; }

    friend bool operator==(const AIResponseFormat& a, const AIResponseFormat& b) {
        return a.kind_ == b.kind_ && (a.kind_ == Kind::text || a.schema_ == b.schema_);
    }

private:
    AIResponseFormat(Kind kind, AIJSONValue schema);

    Kind kind_;
    AIJSONValue schema_;
};

// Everything the summary settings and the library show about language models.
struct AIModelsSnapshot {
    std::vector<AIProviderDescriptor> providers;
    std::map<AIProviderID, std::vector<AIModelDescriptor>> models;
    std::map<AIProviderID, std::string> errors;
    std::optional<AIModelSelection> defaultSelection;

    friend bool operator==(const AIModelsSnapshot& a, const AIModelsSnapshot& b);
};

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const AIProviderID& value);
std::ostream& operator<<(std::ostream& out, const AIModelID& value);
std::ostream& operator<<(std::ostream& out, const AIModelSelection& value);
std::ostream& operator<<(std::ostream& out, AIMessageRole value);

} // namespace kestu

template <>
struct std::hash<kestu::AIProviderID> {
    std::size_t operator()(const kestu::AIProviderID& id) const noexcept { return kestu::canonicalHash(id.rawValue); }
};

template <>
struct std::hash<kestu::AIModelID> {
    std::size_t operator()(const kestu::AIModelID& id) const noexcept { return kestu::canonicalHash(id.rawValue); }
};

template <>
struct std::hash<kestu::AIModelSelection> {
    std::size_t operator()(const kestu::AIModelSelection& selection) const noexcept {
        return kestu::canonicalHash(selection.providerID.rawValue) * 31 + kestu::canonicalHash(selection.modelID.rawValue);
    }
};

// Over every field, as equality compares them.
template <>
struct std::hash<kestu::AIModelDescriptor> {
    std::size_t operator()(const kestu::AIModelDescriptor& model) const noexcept;
};

template <>
struct std::hash<kestu::AIProviderDescriptor> {
    std::size_t operator()(const kestu::AIProviderDescriptor& provider) const noexcept;
};
