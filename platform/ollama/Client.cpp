/*
 * Talks to an Ollama server over HTTP: each Client method builds a request with makeRequest
 * against the configured host, sends it with a fresh http::Client, and hands the status and body
 * to a detail decoder. Answers are parsed with nlohmann::json. decodeAnswer turns non-2xx statuses
 * and JSON objects carrying "error" into responseFailed, and unparsable bodies or wrong shapes,
 * raised internally as ShapeError, into decodingFailed. Streaming chat goes through
 * ChatStreamDecoder, which needs head before feed and finish after the last piece, and which
 * decodes the body line by line, one reply chunk per line.
 */
#include "platform/ollama/Client.h"
#include "platform/ollama/ReplyDecoding.h"

#include "platform/http/HttpClient.h"
#include "platform/http/Url.h"
#include "platform/ollama/JsonConversion.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <utility>

namespace platform::ollama {

namespace {

using nlohmann::json;

// A reply that does not have the expected shape; turned into a decoding failure with the status.
struct ShapeError {
    // Carries only the description; decodeDocument adds the kind and the status when it converts
    // this into a ClientError.
    std::string detail;
};

// Throws instead of returning a sentinel, so calls can be chained through a nested shape, as the
// tool-call decoding does.
const json& member(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw ShapeError{std::string("missing \"") + key + "\""};
    return *found;
}

std::string requiredString(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string()) throw ShapeError{std::string("\"") + key + "\" is not a string"};
    return value.get<std::string>();
}

// A missing member and an explicit null both give nullopt; any other non-string type is a shape
// error and is never converted.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw ShapeError{std::string("\"") + key + "\" is not a string"};
    return found->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    // is_number_integer holds for signed and unsigned integers but not for floats, so 12.0 is
    // rejected.
    if (found->is_number_integer()) return found->get<std::int64_t>();
    throw ShapeError{std::string("\"") + key + "\" is not an integer"};
}

bool optionalBool(const json& object, const char* key, bool fallback) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    if (!found->is_boolean()) throw ShapeError{std::string("\"") + key + "\" is not a boolean"};
    return found->get<bool>();
}

// A single non-string element fails the whole list.
std::vector<std::string> stringList(const json& value, const char* key) {
    if (!value.is_array()) throw ShapeError{std::string("\"") + key + "\" is not a list"};
    std::vector<std::string> list;
    for (const auto& element : value) {
        if (!element.is_string()) throw ShapeError{std::string("\"") + key + "\" holds a value that is not a string"};
        list.push_back(element.get<std::string>());
    }
    return list;
}

// Returns the same value so the check can be nested inside an expression.
const json& requiredObject(const json& value, const char* what) {
    if (!value.is_object()) throw ShapeError{std::string(what) + " is not a JSON object"};
    return value;
}

// A null "details" gives all-empty details rather than an error; absent strings become empty,
// except parentModel, which stays nullopt.
ModelDetails decodeDetails(const json& object) {
    ModelDetails details;
    if (object.is_null()) return details;
    requiredObject(object, "\"details\"");
    details.format = optionalString(object, "format").value_or("");
    details.family = optionalString(object, "family").value_or("");
    if (const auto families = object.find("families"); families != object.end() && !families->is_null()) {
        details.families = stringList(*families, "families");
    }
    details.parameterSize = optionalString(object, "parameter_size").value_or("");
    details.quantizationLevel = optionalString(object, "quantization_level").value_or("");
    details.parentModel = optionalString(object, "parent_model");
    return details;
}

// Any role outside these four names fails the whole reply instead of being mapped to a default.
Role decodeRole(const std::string& name) {
    if (name == "system") return Role::system;
    if (name == "user") return Role::user;
    if (name == "assistant") return Role::assistant;
    if (name == "tool") return Role::tool;
    throw ShapeError{"unknown role \"" + name + "\""};
}

ChatMessage decodeMessage(const json& object) {
    requiredObject(object, "\"message\"");
    ChatMessage message;
    message.role = decodeRole(requiredString(object, "role"));
    message.content = optionalString(object, "content").value_or("");
    message.thinking = optionalString(object, "thinking");
    message.toolName = optionalString(object, "tool_name");
    if (const auto images = object.find("images"); images != object.end() && !images->is_null()) {
        message.images = stringList(*images, "images");
    }
    if (const auto calls = object.find("tool_calls"); calls != object.end() && !calls->is_null()) {
        if (!calls->is_array()) throw ShapeError{"\"tool_calls\" is not a list"};
        for (const auto& call : *calls) {
            // Each call must be an object holding a "function" object; within it only the name is
            // required.
            const json& function = requiredObject(member(requiredObject(call, "a tool call"), "function"), "\"function\"");
            ToolCall toolCall;
            toolCall.name = requiredString(function, "name");
            // A call without "arguments" keeps the ToolCall's default arguments; an explicit null
            // is passed on to fromNlohmann.
            if (const auto arguments = function.find("arguments"); arguments != function.end()) {
                toolCall.arguments = detail::fromNlohmann(*arguments);
            }
            message.toolCalls.push_back(std::move(toolCall));
        }
    }
    return message;
}

ChatResponse decodeChatResponse(const json& object) {
    requiredObject(object, "the reply");
    ChatResponse response;
    response.model = optionalString(object, "model").value_or("");
    response.createdAt = optionalString(object, "created_at").value_or("");
    // Only "message" is required at this level, and within it only "role", so {"message": {"role":
    // "assistant"}} decodes with done false and every count unset.
    response.message = decodeMessage(member(object, "message"));
    response.done = optionalBool(object, "done", false);
    response.doneReason = optionalString(object, "done_reason");
    response.promptEvalCount = optionalInteger(object, "prompt_eval_count");
    response.evalCount = optionalInteger(object, "eval_count");
    response.totalDuration = optionalInteger(object, "total_duration");
    response.loadDuration = optionalInteger(object, "load_duration");
    response.promptEvalDuration = optionalInteger(object, "prompt_eval_duration");
    response.evalDuration = optionalInteger(object, "eval_duration");
    return response;
}

// The unsigned char cast keeps bytes above 127, as in UTF-8 text, from reaching std::isspace as
// negative values.
std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// The "error" text of a JSON object, when the body is one that has it.
std::optional<std::string> errorText(const json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto found = body.find("error");
    if (found == body.end() || found->is_null()) return std::nullopt;
    // A non-string error, such as an object, is kept as its JSON text so the detail is not lost.
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

// The detail of an error answer: the server's "error" text, else the body, else the status.
std::string errorDetail(int status, std::string_view body) {
    // Parses with exceptions off; a body that is not JSON is discarded and falls through to its
    // trimmed raw text, and status 502 with an empty body gives "HTTP status 502".
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) {
        if (auto text = errorText(parsed)) return *text;
    }
    std::string text = trimmed(body);
    return text.empty() ? "HTTP status " + std::to_string(status) : text;
}

bool isSuccess(int status) { return status >= 200 && status < 300; }

// Optional members are written only when set; role and content are always sent, content even when
// empty.
json encodeMessage(const ChatMessage& message) {
    json object = {{"role", roleName(message.role)}, {"content", message.content}};
    if (!message.images.empty()) object["images"] = message.images;
    if (message.thinking) object["thinking"] = *message.thinking;
    if (!message.toolCalls.empty()) {
        json calls = json::array();
        for (const auto& call : message.toolCalls) {
            calls.push_back({{"function", {{"name", call.name}, {"arguments", detail::toNlohmann(call.arguments)}}}});
        }
        object["tool_calls"] = std::move(calls);
    }
    if (message.toolName) object["tool_name"] = *message.toolName;
    return object;
}

std::string encodeChat(const ChatRequest& request, bool stream) {
    try {
        json body = {{"model", request.model.text()}, {"messages", json::array()}, {"stream", stream}};
        for (const auto& message : request.messages) body["messages"].push_back(encodeMessage(message));
        if (request.options) {
            json options = json::object();
            for (const auto& [key, value] : *request.options) options[key] = detail::toNlohmann(value);
            body["options"] = std::move(options);
        }
        if (request.format) body["format"] = detail::toNlohmann(*request.format);
        if (request.tools) {
            json tools = json::array();
            for (const auto& tool : *request.tools) tools.push_back(detail::toNlohmann(tool));
            body["tools"] = std::move(tools);
        }
        if (request.think) body["think"] = *request.think;
        if (auto keepAlive = request.keepAlive.wireValue()) body["keep_alive"] = detail::toNlohmann(*keepAlive);
        // The replace handler substitutes invalid UTF-8 in strings instead of throwing, so caller
        // text cannot make dump fail.
        return body.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& error) {
        throw ClientError(ClientError::Kind::requestFailed, std::string("The request could not be encoded: ") + error.what());
    }
}

// Decodes one JSON document of an answer (a whole reply or a line of a stream): an "error" object
// is a response failure, a body of another shape a decoding failure.
template <typename Decode>
auto decodeDocument(const json& body, int status, Decode decode) -> decltype(decode(body)) {
    // The error check runs before decoding, so an error object is reported with the server's
    // message even on a 2xx status or in the middle of a stream.
    if (auto text = errorText(body)) throw ClientError(ClientError::Kind::responseFailed, *text, status);
    try {
        return decode(body);
    } catch (const ShapeError& error) {
        throw ClientError(ClientError::Kind::decodingFailed, error.detail, status);
    } catch (const json::exception& error) {
        throw ClientError(ClientError::Kind::decodingFailed, error.what(), status);
    }
}

// Reads a whole JSON answer and decodes it, turning error statuses and unreadable bodies into
// client failures.
template <typename Decode>
auto decodeAnswer(int status, std::string_view text, Decode decode) -> decltype(decode(json())) {
    // The status is checked first: the body of an error answer is used only for its message and is
    // never decoded as a reply.
    if (!isSuccess(status)) {
        throw ClientError(ClientError::Kind::responseFailed, errorDetail(status, text), status);
    }
    const json body = json::parse(text, nullptr, false);
    if (body.is_discarded()) {
        throw ClientError(ClientError::Kind::decodingFailed, "The answer is not valid JSON", status);
    }
    return decodeDocument(body, status, decode);
}

}  // namespace

ClientError::ClientError(Kind kind, std::string detail, std::optional<int> statusCode)
    : std::runtime_error(detail), kind_(kind), detail_(std::move(detail)), statusCode_(statusCode) {}

Client::Client(ClientConfiguration configuration) : configuration_(std::move(configuration)) {}

namespace {

// The host is parsed on every call; an address without a scheme or host fails here as
// requestFailed before any connection is made.
http::Request makeRequest(const ClientConfiguration& configuration, const char* method, const char* path,
                          std::string body, std::chrono::milliseconds idleTimeout) {
    const auto base = http::Url::parse(configuration.host);
    if (!base || !base->scheme || !base->host || base->host->empty()) {
        throw ClientError(ClientError::Kind::requestFailed, "The server address is not a valid URL: " + configuration.host);
    }
    http::Request request;
    request.method = method;
    request.url = base->appendingPath(path).toString();
    request.userAgent = configuration.userAgent;
    request.idleTimeout = idleTimeout;
    request.headers.emplace_back("Accept", "application/json");
    // Content-Type is sent only with a body, so the GET for the model list goes out without it.
    if (!body.empty()) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
    }
    return request;
}

}  // namespace

std::vector<ListedModel> Client::listModels(std::stop_token stop) const {
    // listModels and showModel use requestTimeout as the idle timeout, while chat and chatStream
    // use generationTimeout.
    const auto response = http::Client{}.send(
        makeRequest(configuration_, "GET", "api/tags", {}, configuration_.requestTimeout), stop);
    return detail::decodeModelList(response.status, response.body);
}

ModelInformation Client::showModel(const ModelIdentifier& model, std::stop_token stop) const {
    // The model name is sent in a JSON body, with replace so that a name with invalid UTF-8 still
    // encodes.
    const std::string body = json{{"model", model.text()}}.dump(-1, ' ', false, json::error_handler_t::replace);
    const auto response = http::Client{}.send(
        makeRequest(configuration_, "POST", "api/show", body, configuration_.requestTimeout), stop);
    return detail::decodeModelInformation(response.status, response.body);
}

ChatResponse Client::chat(const ChatRequest& request, std::stop_token stop) const {
    const auto response = http::Client{}.send(
        makeRequest(configuration_, "POST", "api/chat", encodeChat(request, false), configuration_.generationTimeout),
        stop);
    return detail::decodeChatReply(response.status, response.body);
}

void Client::chatStream(const ChatRequest& request, const std::function<void(const ChatResponse&)>& onChunk,
                        std::stop_token stop) const {
    // The callbacks capture the decoder by reference, and it lives on this frame until finish has
    // run after stream returns.
    detail::ChatStreamDecoder decoder(onChunk);
    http::Client{}.stream(
        makeRequest(configuration_, "POST", "api/chat", encodeChat(request, true), configuration_.generationTimeout),
        [&](const http::ResponseHead& head) { decoder.head(head.status); },
        [&](std::string_view piece) { decoder.feed(piece); },
        stop);
    // Raises the error of a failed status, or decodes a last line that had no trailing line feed;
    // without this call that final chunk would be dropped.
    decoder.finish();
}

namespace detail {

std::vector<ListedModel> decodeModelList(int status, std::string_view text) {
    return decodeAnswer(status, text, [](const json& body) {
        requiredObject(body, "the answer");
        const json& models = member(body, "models");
        std::vector<ListedModel> list;
        // A null "models" is an empty list, but a missing one is a shape error, since member
        // requires the key.
        if (models.is_null()) return list;
        if (!models.is_array()) throw ShapeError{"\"models\" is not a list"};
        for (const auto& entry : models) {
            requiredObject(entry, "a model entry");
            ListedModel model;
            model.name = requiredString(entry, "name");
            model.modifiedAt = optionalString(entry, "modified_at").value_or("");
            // A missing size reads as 0 rather than as an error.
            model.size = optionalInteger(entry, "size").value_or(0);
            model.digest = optionalString(entry, "digest").value_or("");
            if (const auto details = entry.find("details"); details != entry.end()) {
                model.details = decodeDetails(*details);
            }
            list.push_back(std::move(model));
        }
        return list;
    });
}

ModelInformation decodeModelInformation(int status, std::string_view text) {
    return decodeAnswer(status, text, [](const json& body) {
        requiredObject(body, "the answer");
        ModelInformation information;
        if (const auto details = body.find("details"); details != body.end()) {
            information.details = decodeDetails(*details);
        }
        if (const auto info = body.find("model_info"); info != body.end() && !info->is_null()) {
            requiredObject(*info, "\"model_info\"");
            // Each model_info value is converted from JSON and stored under its original key.
            for (const auto& [key, value] : info->items()) information.modelInfo.emplace(key, detail::fromNlohmann(value));
        }
        if (const auto capabilities = body.find("capabilities"); capabilities != body.end() && !capabilities->is_null()) {
            information.capabilities = stringList(*capabilities, "capabilities");
        }
        return information;
    });
}

ChatResponse decodeChatReply(int status, std::string_view body) {
    return decodeAnswer(status, body, decodeChatResponse);
}

ChatStreamDecoder::ChatStreamDecoder(std::function<void(const ChatResponse&)> onChunk) : onChunk_(std::move(onChunk)) {}

// Must run before feed, which uses status_ to choose between decoding lines and collecting an
// error body.
void ChatStreamDecoder::head(int status) { status_ = status; }

void ChatStreamDecoder::handleLine(std::string_view line) {
    // Accepts CRLF line endings; blank lines, including ones of only spaces, are skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimmed(line).empty()) return;
    const json chunk = json::parse(line, nullptr, false);
    if (chunk.is_discarded()) {
        throw ClientError(ClientError::Kind::decodingFailed, "A line of the stream is not valid JSON", status_);
    }
    // Each line is a full reply object; an "error" line mid-stream makes feed throw
    // responseFailed.
    onChunk_(decodeDocument(chunk, status_, decodeChatResponse));
}

void ChatStreamDecoder::feed(std::string_view piece) {
    // With an error status the body is only collected, and finish turns it into the error detail.
    if (!isSuccess(status_)) {
        errorBody_.append(piece);
        return;
    }
    pending_.append(piece);
    size_t start = 0;
    // Handles each complete line in order, leaving start just past the last line feed: pending_
    // "a\nb\nc" handles "a" and "b" and keeps "c" for the next piece.
    for (size_t newline; (newline = pending_.find('\n', start)) != std::string::npos; start = newline + 1) {
        handleLine(std::string_view(pending_).substr(start, newline - start));
    }
    // Erasing once after the loop keeps the string_views into pending_ valid while the lines are
    // handled.
    pending_.erase(0, start);
}

// Also reached after an error status, when the collected body supplies the message.
void ChatStreamDecoder::finish() {
    if (!isSuccess(status_)) {
        throw ClientError(ClientError::Kind::responseFailed, errorDetail(status_, errorBody_), status_);
    }
    handleLine(pending_);  // a last line without its line feed
    pending_.clear();
}

}  // namespace detail

}  // namespace platform::ollama
