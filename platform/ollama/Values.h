#pragma once

// The values of the Ollama server's public API that the client sends and reads.

#include "platform/ollama/JSONValue.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ollama {

// A model's name: an optional namespace, the model name and an optional tag, written
// namespace "/" model ":" tag. The namespace is everything before the last "/" (it may hold a
// registry host such as "hf.co/user"), the tag everything after the last ":" that follows it.
struct ModelIdentifier {
    std::optional<std::string> nameSpace;
    std::string model;
    std::optional<std::string> tag;

    // Absent for an empty text, an empty part ("a:", "/a", "a//b") or white space or control
    // characters anywhere.
    static std::optional<ModelIdentifier> parse(std::string_view text);
    std::string text() const;

    friend bool operator==(const ModelIdentifier&, const ModelIdentifier&) = default;
    friend auto operator<=>(const ModelIdentifier&, const ModelIdentifier&) = default;
};

// How long the server keeps a model loaded after a request.
class KeepAlive {
public:
    enum class Kind { serverDefault, none, forever, duration };
    enum class Unit { seconds, minutes, hours };

    static KeepAlive serverDefault() { return KeepAlive(Kind::serverDefault, 0, Unit::seconds); }
    static KeepAlive none() { return KeepAlive(Kind::none, 0, Unit::seconds); }  // unload at once
    static KeepAlive forever() { return KeepAlive(Kind::forever, 0, Unit::seconds); }
    static KeepAlive seconds(std::int64_t count) { return KeepAlive(Kind::duration, count, Unit::seconds); }
    static KeepAlive minutes(std::int64_t count) { return KeepAlive(Kind::duration, count, Unit::minutes); }
    static KeepAlive hours(std::int64_t count) { return KeepAlive(Kind::duration, count, Unit::hours); }

    Kind kind() const { return kind_; }
    // The "keep_alive" value on the wire ("2m", 0, -1); absent for the server's default.
    std::optional<JSONValue> wireValue() const;

    friend bool operator==(const KeepAlive&, const KeepAlive&) = default;

private:
    KeepAlive(Kind kind, std::int64_t count, Unit unit) : kind_(kind), count_(count), unit_(unit) {}
    Kind kind_;
    std::int64_t count_;
    Unit unit_;
};

// The server's "details" object of a model. Missing strings read as empty.
struct ModelDetails {
    std::string format;
    std::string family;
    std::optional<std::vector<std::string>> families;
    std::string parameterSize;      // "parameter_size", such as "8.2B"
    std::string quantizationLevel;  // "quantization_level", such as "Q4_K_M"
    std::optional<std::string> parentModel;

    friend bool operator==(const ModelDetails&, const ModelDetails&) = default;
};

// One entry of the installed models ("/api/tags").
struct ListedModel {
    std::string name;
    std::string modifiedAt;
    std::int64_t size = 0;
    std::string digest;
    ModelDetails details;
};

// What "/api/show" tells about one model.
struct ModelInformation {
    ModelDetails details;
    std::map<std::string, JSONValue> modelInfo;  // "model_info"
    std::vector<std::string> capabilities;       // "completion", "tools", "thinking", ...
};

enum class Role { system, user, assistant, tool };
std::string_view roleName(Role role);

struct ToolCall {
    std::string name;
    JSONValue arguments = JSONValue::Object{};

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
    Role role = Role::user;
    std::string content;
    std::vector<std::string> images;  // base64 data
    std::optional<std::string> thinking;
    std::vector<ToolCall> toolCalls;
    std::optional<std::string> toolName;

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatRequest {
    ModelIdentifier model;
    std::vector<ChatMessage> messages;
    std::optional<std::map<std::string, JSONValue>> options;
    std::optional<JSONValue> format;
    std::optional<std::vector<JSONValue>> tools;
    std::optional<bool> think;
    KeepAlive keepAlive = KeepAlive::serverDefault();
};

// One reply of "/api/chat": the whole reply, or one chunk of a streamed one.
struct ChatResponse {
    std::string model;
    std::string createdAt;
    ChatMessage message;
    bool done = false;
    std::optional<std::string> doneReason;
    std::optional<std::int64_t> promptEvalCount;
    std::optional<std::int64_t> evalCount;
    std::optional<std::int64_t> totalDuration;
    std::optional<std::int64_t> loadDuration;
    std::optional<std::int64_t> promptEvalDuration;
    std::optional<std::int64_t> evalDuration;
};

}  // namespace platform::ollama
