/*
 * Tests the AI value types through decodeJSON and encodeJSON: AIJSONValue readings, equality and
 * depth limits, plus the JSON forms of model selections and messages. It also covers equality and
 * hashing of the model and provider descriptors and of the models snapshot, and equality of
 * response formats. Strings compare under canonical equivalence, so a precomposed "é" equals "e"
 * followed by a combining acute accent. The expected encodings write object keys in sorted order.
 */
#include "kestu/Model/AIValues.h"
#include "kestu/Model/JSONCoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestu {
namespace {

using Kind = AIJSONValue::Kind;

TEST(AIJSONValueTest, DecodesEachReadingInOrder) {
    struct Case {
        const char* json;
        Kind kind;
    };
    // A whole number that fits in 64 bits reads as an integer however it is written, including
    // "1.0", "3e0" and "-0.0". Fractions and values beyond 64 bits read as numbers. Example:
    // 9223372036854775808 is INT64_MAX + 1, so it becomes a number.
    const Case cases[] = {
        {"true", Kind::boolean},   {"1", Kind::integer},         {"1.0", Kind::integer},
        {"3e0", Kind::integer},    {"-0.0", Kind::integer},      {"1.5", Kind::number},
        {"1e30", Kind::number},    {"\"1\"", Kind::string},      {"null", Kind::null},
        {"[]", Kind::array},       {"{}", Kind::object},
        {"9223372036854775807", Kind::integer},
        {"-9223372036854775808", Kind::integer},
        {"9223372036854775808", Kind::number},  // too large for 64 bits
        {"123456789012345678901234567890", Kind::number},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeJSON<AIJSONValue>(c.json).kind(), c.kind) << c.json;
    }
    // "1.0" reads as exactly the integer 1, not merely as something of integer kind.
    EXPECT_EQ(decodeJSON<AIJSONValue>("1.0"), AIJSONValue::integer(1));
    EXPECT_EQ(decodeJSON<AIJSONValue>("9223372036854775807"), AIJSONValue::integer(INT64_MAX));
    EXPECT_TRUE(decodeJSON<AIJSONValue>("[]").arrayValue().empty());
    EXPECT_TRUE(decodeJSON<AIJSONValue>("{}").objectValue().empty());
}

TEST(AIJSONValueTest, Equality) {
    // An integer and a number never compare equal, even at the same value.
    EXPECT_NE(AIJSONValue::integer(1), AIJSONValue::number(1.0));
    // Numbers compare as doubles, so 0.0 equals -0.0 and NaN differs from itself.
    EXPECT_EQ(AIJSONValue::number(0.0), AIJSONValue::number(-0.0));
    EXPECT_NE(AIJSONValue::number(std::nan("")), AIJSONValue::number(std::nan("")));
    // A default-constructed value is null, and null differs from false.
    EXPECT_EQ(AIJSONValue::null(), AIJSONValue());
    EXPECT_NE(AIJSONValue::null(), AIJSONValue::boolean(false));
    // Object member order does not matter, but array element order does.
    EXPECT_EQ(decodeJSON<AIJSONValue>(R"({"a":1,"b":[true,null]})"), decodeJSON<AIJSONValue>(R"({"b":[true,null],"a":1})"));
    EXPECT_NE(decodeJSON<AIJSONValue>("[1,2]"), decodeJSON<AIJSONValue>("[2,1]"));
    EXPECT_EQ(AIJSONValue::string("caf\u00e9"), AIJSONValue::string("cafe\u0301"));
}

TEST(AIJSONValueTest, RoundTripsASchema) {
    // The keys are already sorted at every level and 1.5 and 0 keep their kinds, so encoding must
    // reproduce the text byte for byte.
    const std::string schema =
        R"({"properties":{"keyPoints":{"items":{"type":"string"},"type":"array"},"score":{"maximum":1.5,"minimum":0,"type":"number"}},"required":["keyPoints"],"type":"object"})";
    const AIJSONValue value = decodeJSON<AIJSONValue>(schema);
    EXPECT_EQ(encodeJSON(value), schema);
    EXPECT_EQ(decodeJSON<AIJSONValue>(encodeJSON(value)), value);
}

// Deep nesting is refused with JSONDecodingError instead of being recursed into. The limit sits
// above 500 nested arrays, and both 100000 arrays and 5000 nested objects exceed it.
TEST(AIJSONValueTest, RefusesDocumentsNestedTooDeeply) {
    const std::string ok = std::string(500, '[') + std::string(500, ']');
    EXPECT_NO_THROW(decodeJSON<AIJSONValue>(ok));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(decodeJSON<AIJSONValue>(deep), JSONDecodingError);
    std::string deepObjects;
    for (int i = 0; i < 5000; ++i) deepObjects += R"({"a":)";
    deepObjects += "1" + std::string(5000, '}');
    EXPECT_THROW(decodeJSON<AIJSONValue>(deepObjects), JSONDecodingError);
}

// JSON has no form for NaN or infinity, so encoding them throws, even when the value is nested
// inside an array.
TEST(AIJSONValueTest, RefusesNonFiniteNumbersOnEncoding) {
    EXPECT_THROW(encodeJSON(AIJSONValue::number(std::nan(""))), JSONEncodingError);
    EXPECT_THROW(encodeJSON(AIJSONValue::array(AIJSONValue::Array{AIJSONValue::number(std::numeric_limits<double>::infinity())})), JSONEncodingError);
}

TEST(AIModelSelectionTest, JSONFormAndHashing) {
    const AIModelSelection selection{AIProviderID("ollama"), AIModelID("llama3.2:3b")};
    // Keys are written sorted and unknown keys are ignored on decoding. A missing modelID, or one
    // that is not a string, is refused.
    EXPECT_EQ(encodeJSON(selection), R"({"modelID":"llama3.2:3b","providerID":"ollama"})");
    EXPECT_EQ(decodeJSON<AIModelSelection>(R"({"providerID":"ollama","modelID":"llama3.2:3b","extra":1})"), selection);
    EXPECT_THROW(decodeJSON<AIModelSelection>(R"({"providerID":"ollama"})"), JSONDecodingError);
    EXPECT_THROW(decodeJSON<AIModelSelection>(R"({"providerID":"ollama","modelID":3})"), JSONDecodingError);

    // Used as a hash key, a selection built separately with the same ids finds the same entry.
    std::unordered_map<AIModelSelection, std::string> errors;
    errors[selection] = "gone";
    EXPECT_EQ(errors.at(AIModelSelection{AIProviderID("ollama"), AIModelID("llama3.2:3b")}), "gone");
    EXPECT_NE(selection, (AIModelSelection{AIProviderID("apple"), AIModelID("llama3.2:3b")}));
}

TEST(AIMessageTest, RolesAndJSON) {
    // Role names are matched exactly, so "System" is refused and "tool" is not a role.
    EXPECT_EQ(AIMessageRole::fromRawValue("assistant"), AIMessageRole::assistant);
    EXPECT_FALSE(AIMessageRole::fromRawValue("tool"));
    EXPECT_FALSE(AIMessageRole::fromRawValue("System"));
    const AIMessage message{AIMessageRole::system, "Summarise a/b"};
    // Encoding escapes "/" as "\/", and decoding turns it back into the same message.
    EXPECT_EQ(encodeJSON(message), R"({"content":"Summarise a\/b","role":"system"})");
    EXPECT_EQ(decodeJSON<AIMessage>(encodeJSON(message)), message);
    EXPECT_THROW(decodeJSON<AIMessage>(R"({"role":"tool","content":"x"})"), JSONDecodingError);
    EXPECT_THROW(decodeJSON<AIMessage>(R"({"role":"System","content":"x"})"), JSONDecodingError);
    EXPECT_THROW(decodeJSON<AIMessage>(R"({"role":"user"})"), JSONDecodingError);
}

TEST(AIDescriptorTest, EqualityCoversOptionals) {
    const AIModelDescriptor a{AIModelID("m"), "M", std::nullopt, std::nullopt};
    AIModelDescriptor b = a;
    // An empty string differs from an absent optional.
    b.details = "";
    EXPECT_NE(a, b);
    b = a;
    b.contextWindowTokens = 4096;
    EXPECT_NE(a, b);
    EXPECT_EQ(a, a);

    const AIProviderDescriptor ollama{AIProviderID("ollama"), "Ollama", "Local models", "Get Ollama", "https://ollama.com"};
    AIProviderDescriptor other = ollama;
    // URLs compare as plain strings, so a trailing slash makes the providers differ.
    other.setupURL = "https://ollama.com/";
    EXPECT_NE(ollama, other);

    AIModelsSnapshot snapshot;
    snapshot.providers = {ollama};
    snapshot.models[AIProviderID("ollama")] = {a};
    AIModelsSnapshot same = snapshot;
    EXPECT_EQ(snapshot, same);
    // The per-provider errors take part in snapshot equality.
    same.errors[AIProviderID("ollama")] = "The server is not running";
    EXPECT_NE(snapshot, same);
}

// Hashing covers every field that equality compares, with strings under canonical equivalence.
TEST(AIDescriptorTest, HashingCoversEveryField) {
    // Each variant below differs from this model in exactly one field.
    const AIModelDescriptor model{AIModelID("m"), "Caf\u00e9", std::nullopt, std::nullopt};
    std::vector<AIModelDescriptor> models(4, model);
    models[0].id = AIModelID("n");
    models[1].name = "Cafe";
    models[2].details = "";
    models[3].contextWindowTokens = 4096;
    const AIProviderDescriptor provider{AIProviderID("ollama"), "Ollama", "Local models", "Get Ollama", "https://ollama.com"};
    std::vector<AIProviderDescriptor> providers(5, provider);
    providers[0].id = AIProviderID("apple");
    providers[1].name = "Other";
    providers[2].modelsDescription.reset();
    providers[3].setupTitle = "Install";
    providers[4].setupURL = "https://ollama.com/";

    // The equivalent pair must share a hash and collapse to one set element. Every variant must
    // hash differently and add its own element, so the set ends at others.size() + 1.
    const auto expectKeys = [](const auto& value, const auto& same, const auto& others) {
        using Value = std::decay_t<decltype(value)>;
        const std::hash<Value> hash;
        EXPECT_EQ(hash(value), hash(same));
        std::unordered_set<Value> set{value, same};
        EXPECT_EQ(set.size(), 1u);
        for (const auto& other : others) {
            EXPECT_NE(hash(other), hash(value)) << &other - others.data();
            set.insert(other);
        }
        EXPECT_EQ(set.size(), others.size() + 1);
    };
    AIModelDescriptor decomposed = model;
    decomposed.name = "Cafe\u0301";
    expectKeys(model, decomposed, models);
    AIProviderDescriptor sameProvider = provider;
    // Assigning the same description again keeps the value, and so the hash, unchanged.
    sameProvider.modelsDescription = "Local models";
    expectKeys(provider, sameProvider, providers);
}

TEST(AIResponseFormatTest, Equality) {
    EXPECT_EQ(AIResponseFormat::text(), AIResponseFormat::text());
    EXPECT_NE(AIResponseFormat::text(), AIResponseFormat::jsonSchema(AIJSONValue::null()));
    EXPECT_EQ(AIResponseFormat::jsonSchema(AIJSONValue::integer(1)), AIResponseFormat::jsonSchema(AIJSONValue::integer(1)));
    // Schema equality follows AIJSONValue equality, so integer 1 and number 1 give different
    // formats.
    EXPECT_NE(AIResponseFormat::jsonSchema(AIJSONValue::integer(1)), AIResponseFormat::jsonSchema(AIJSONValue::number(1)));
    EXPECT_EQ(AIResponseFormat::jsonSchema(AIJSONValue::null()).kind(), AIResponseFormat::Kind::jsonSchema);
}

} // namespace
} // namespace kestu
