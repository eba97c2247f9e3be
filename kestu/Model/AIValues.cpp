/*
 * Implements the language-model values: role text conversion, equality, the JSON value and
 * response-format constructors, and the AIFailure factories with their user-facing text. Equality
 * compares plain text through canonicallyEqual and optional or container fields through
 * valueEqual, so strings match under canonical equivalence rather than byte for byte. The hash
 * specializations at the end combine the fields that the descriptors' equality compares.
 */
#include "kestu/Model/AIFailure.h"
#include "kestu/Model/AIValues.h"
#include "kestu/Model/ValueEquality.h"

namespace kestu {

std::optional<AIMessageRole> AIMessageRole::fromRawValue(std::string_view text) {
    // Matching is exact and case-sensitive; any other text, including an empty one, gives nullopt.
    if (text == "system") return system;
    if (text == "user") return user;
    if (text == "assistant") return assistant;
    return std::nullopt;
}

std::string_view AIMessageRole::rawValue() const {
    switch (value_) {
    case system: return "system";
    case user: return "user";
    case assistant: return "assistant";
    }
    // Reached only for a value outside the enum, which falls back to user.
    return "user";
}

bool operator==(const AIModelDescriptor& a, const AIModelDescriptor& b) {
    // contextWindowTokens is compared as a plain optional integer, while the text fields go
    // through valueEqual.
    return a.id == b.id && valueEqual(a.name, b.name) && valueEqual(a.details, b.details) &&
           a.contextWindowTokens == b.contextWindowTokens;
}

bool operator==(const AIProviderDescriptor& a, const AIProviderDescriptor& b) {
    return a.id == b.id && valueEqual(a.name, b.name) && valueEqual(a.modelsDescription, b.modelsDescription) &&
           valueEqual(a.setupTitle, b.setupTitle) && a.setupURL == b.setupURL;
}

bool operator==(const AIMessage& a, const AIMessage& b) {
    return a.role == b.role && valueEqual(a.content, b.content);
}

// Storage lists its alternatives in Kind's order, so kind() casts the variant index. The default
// monostate is index 6, which is Kind::null.
AIJSONValue::AIJSONValue() : storage_(std::monostate{}) {}
AIJSONValue::AIJSONValue(Storage storage) : storage_(std::move(storage)) {}
AIJSONValue::AIJSONValue(const AIJSONValue& other) = default;
AIJSONValue::AIJSONValue(AIJSONValue&& other) noexcept = default;
AIJSONValue& AIJSONValue::operator=(const AIJSONValue& other) = default;
AIJSONValue& AIJSONValue::operator=(AIJSONValue&& other) noexcept = default;
AIJSONValue::~AIJSONValue() = default;

// Each factory picks the alternative from the argument's exact type, so integer and number values
// stay distinct.
AIJSONValue AIJSONValue::boolean(bool value) { return AIJSONValue(Storage(value)); }
AIJSONValue AIJSONValue::integer(std::int64_t value) { return AIJSONValue(Storage(value)); }
AIJSONValue AIJSONValue::number(double value) { return AIJSONValue(Storage(value)); }
AIJSONValue AIJSONValue::string(std::string value) { return AIJSONValue(Storage(std::move(value))); }
AIJSONValue AIJSONValue::array(Array elements) { return AIJSONValue(Storage(std::move(elements))); }
AIJSONValue AIJSONValue::object(Object members) { return AIJSONValue(Storage(std::move(members))); }
AIJSONValue AIJSONValue::null() { return AIJSONValue(); }

AIResponseFormat::AIResponseFormat(Kind kind, AIJSONValue schema) : kind_(kind), schema_(std::move(schema)) {}
AIResponseFormat AIResponseFormat::jsonSchema(AIJSONValue schema) {
    return AIResponseFormat(Kind::jsonSchema, std::move(schema));
}
// text carries a null schema, which operator== for formats ignores.
AIResponseFormat AIResponseFormat::text() { return AIResponseFormat(Kind::text, AIJSONValue::null()); }

bool operator==(const AIJSONValue& a, const AIJSONValue& b) {
    // Values of different kinds are unequal at once, so integer 1 never equals number 1.0.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case AIJSONValue::Kind::boolean: return a.boolValue() == b.boolValue();
    case AIJSONValue::Kind::integer: return a.integerValue() == b.integerValue();
    // A plain double comparison: NaN equals nothing, and 0.0 equals -0.0.
    case AIJSONValue::Kind::number: return a.numberValue() == b.numberValue();
    case AIJSONValue::Kind::string: return canonicallyEqual(a.stringValue(), b.stringValue());
    case AIJSONValue::Kind::array: return valueEqual(a.arrayValue(), b.arrayValue());
    case AIJSONValue::Kind::object: return valueEqual(a.objectValue(), b.objectValue());
    case AIJSONValue::Kind::null: return true;
    }
    // Reached only if kind() yields a value outside the enum.
    return false;
}

bool operator==(const AIModelsSnapshot& a, const AIModelsSnapshot& b) {
    return valueEqual(a.providers, b.providers) && valueEqual(a.models, b.models) && valueEqual(a.errors, b.errors) &&
           a.defaultSelection == b.defaultSelection;
}

AIFailure AIFailure::providerUnavailable(AIProviderID id) {
    // The fixed text becomes what(), and the id is kept only as payload.
    AIFailure failure(Kind::providerUnavailable, "The selected AI provider is unavailable");
    failure.providerID_ = std::move(id);
    return failure;
}

AIFailure AIFailure::modelUnavailable(AIModelID id) {
    AIFailure failure(Kind::modelUnavailable, "The selected AI model is no longer installed");
    failure.modelID_ = std::move(id);
    return failure;
}

AIFailure AIFailure::provider(std::string message) {
    // The provider's message is both the description and the payload: it is copied into one and
    // then moved into the other.
    AIFailure failure(Kind::provider, message);
    failure.message_ = std::move(message);
    return failure;
}

AIFailure AIFailure::noModelSelected() {
    return AIFailure(Kind::noModelSelected, "Choose an AI model in Settings before generating a summary");
}

AIFailure AIFailure::invalidResponse() {
    return AIFailure(Kind::invalidResponse, "The AI model returned a summary that Kestu could not read");
}

bool operator==(const AIFailure& a, const AIFailure& b) {
    // description_ is not compared, since in every factory it follows from the kind and the
    // message.
    return a.kind_ == b.kind_ && a.providerID_ == b.providerID_ && a.modelID_ == b.modelID_ &&
           canonicallyEqual(a.message_, b.message_);
}

} // namespace kestu

std::size_t std::hash<kestu::AIModelDescriptor>::operator()(const kestu::AIModelDescriptor& model) const noexcept {
    // Combines each field that operator== for descriptors compares.
    return kestu::fieldsHash(model.id.rawValue, model.name, model.details, model.contextWindowTokens);
}

std::size_t std::hash<kestu::AIProviderDescriptor>::operator()(const kestu::AIProviderDescriptor& provider) const noexcept {
    return kestu::fieldsHash(provider.id.rawValue, provider.name, provider.modelsDescription, provider.setupTitle,
                             provider.setupURL);
}
