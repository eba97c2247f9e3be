/*
 * Runs a fake Ollama API on a FakeHttpServer by registering handlers for the version probe, the
 * model list, model details and chat. The handlers and the setters share the version, models,
 * responder and stream script under one mutex. Chat bodies are sorted into unloads and real chats
 * by the same test, both when answering and when filtering the recorded requests. Streamed replies
 * are lists of reply pieces, each one newline-terminated JSON line with no delay.
 */
#include "platform/ollama/testing/FakeOllamaServer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace platform::ollama::testing {

namespace {

using nlohmann::json;

// Compact text with invalid UTF-8 replaced, so model names echoed into error bodies cannot make
// dump throw.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Format and an empty parent model are the same for every model; only family, size and
// quantization come from the FakeModel.
json detailsOf(const FakeModel& model) {
    return {{"parent_model", ""},
            {"format", "gguf"},
            {"family", model.family},
            {"families", {model.family}},
            {"parameter_size", model.parameterSize},
            {"quantization_level", model.quantizationLevel}};
}

// An unload has no "messages" member or an empty one, and a numeric "keep_alive" equal to zero (0
// or 0.0); a string such as "0s" is not an unload.
bool isUnload(const json& body) {
    const auto messages = body.find("messages");
    const auto keepAlive = body.find("keep_alive");
    return (messages == body.end() || messages->empty()) && keepAlive != body.end() && keepAlive->is_number() &&
           keepAlive->get<double>() == 0;
}

// Lengths are compared first, then bytes one by one after ASCII lowercasing, so "Llama3" matches
// "llama3".
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

FakeOllamaServer::FakeOllamaServer(std::uint16_t port) : server_(port) {
    responder_ = [](const std::string&) { return std::string("The meeting went well."); };

    server_.on("GET", "/api/version", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return Reply::json(200, dumped({{"version", version_}}));
    });
    server_.on("GET", "/api/tags", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        json models = json::array();
        for (const auto& model : models_) {
            // Every listed model carries the same modification time, size and digest.
            models.push_back({{"name", model.name},
                              {"model", model.name},
                              {"modified_at", "2025-05-01T10:00:00.000000+02:00"},
                              {"size", 2019393189},
                              {"digest", "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72"},
                              {"details", detailsOf(model)}});
        }
        return Reply::json(200, dumped({{"models", models}}));
    });
    server_.on("POST", "/api/show", [this](const RecordedRequest& request) {
        // "model" is preferred over "name"; a body that is not an object, or has neither as a
        // string, leaves the name empty and, unless a model is named "", ends in the 404 below.
        const json body = json::parse(request.body, nullptr, false);
        std::string name;
        if (body.is_object()) {
            if (body.contains("model") && body["model"].is_string()) name = body["model"];
            else if (body.contains("name") && body["name"].is_string()) name = body["name"];
        }
        std::lock_guard lock(mutex_);
        for (const auto& model : models_) {
            if (!sameName(model.name, name)) continue;
            // The failure status is sent with an error body in place of the details.
            if (model.showFailureStatus) {
                return Reply::json(*model.showFailureStatus, dumped({{"error", "could not read model '" + name + "'"}}));
            }
            return Reply::json(200, dumped({{"license", ""},
                                            {"modelfile", "FROM " + name},
                                            {"parameters", ""},
                                            {"template", "{{ .Prompt }}"},
                                            {"details", detailsOf(model)},
                                            {"model_info", json::parse(model.modelInfoJSON)},
                                            {"capabilities", model.capabilities},
                                            {"modified_at", "2025-05-01T10:00:00.000000+02:00"}}));
        }
        return Reply::json(404, dumped({{"error", "model '" + name + "' not found"}}));
    });
    server_.on("POST", "/api/chat", [this](const RecordedRequest& request) { return answerChat(request); });
}

void FakeOllamaServer::setVersion(std::string version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
}

void FakeOllamaServer::setModels(std::vector<FakeModel> models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
}

void FakeOllamaServer::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeOllamaServer::chatRequests() const { return chatRouteRequests(false); }

std::vector<RecordedRequest> FakeOllamaServer::unloadRequests() const { return chatRouteRequests(true); }

// Bodies that are not valid JSON appear in neither list.
std::vector<RecordedRequest> FakeOllamaServer::chatRouteRequests(bool unloads) const {
    std::vector<RecordedRequest> found;
    for (auto& request : server_.requests("/api/chat")) {
        const json body = json::parse(request.body, nullptr, false);
        if (!body.is_discarded() && isUnload(body) == unloads) found.push_back(std::move(request));
    }
    return found;
}

std::string FakeOllamaServer::chatBody(const std::string& model, const std::string& content, bool done) {
    json body = {{"model", model},
                 {"created_at", "2025-05-01T10:00:00.000000Z"},
                 {"message", {{"role", "assistant"}, {"content", content}}},
                 {"done", done}};
    // Only the done reply carries the reason and fixed statistics, such as 42 prompt tokens and 17
    // generated tokens.
    if (done) {
        body["done_reason"] = "stop";
        body["total_duration"] = 1200000000;
        body["load_duration"] = 20000000;
        body["prompt_eval_count"] = 42;
        body["prompt_eval_duration"] = 300000000;
        body["eval_count"] = 17;
        body["eval_duration"] = 800000000;
    }
    return dumped(body);
}

// Unlike chatBody, a streamed line carries only what the chunk sets: no done reason and no
// durations, even on a done chunk.
std::string FakeOllamaServer::streamLine(const std::string& model, const StreamChunk& chunk) {
    json message = {{"role", "assistant"}, {"content", chunk.content}};
    if (chunk.thinking) message["thinking"] = *chunk.thinking;
    if (!chunk.toolCallsJSON.empty()) message["tool_calls"] = json::parse(chunk.toolCallsJSON);
    json body = {{"model", model}, {"created_at", "2025-05-01T10:00:00.000000Z"}, {"message", message}, {"done", chunk.done}};
    if (chunk.promptEvalCount) body["prompt_eval_count"] = *chunk.promptEvalCount;
    if (chunk.evalCount) body["eval_count"] = *chunk.evalCount;
    return dumped(body);
}

void FakeOllamaServer::setStreamScript(StreamScript script) {
    std::lock_guard lock(mutex_);
    streamScript_ = std::move(script);
}

Reply FakeOllamaServer::answerChat(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    // Checked before the lock, so a malformed body is answered without touching shared state.
    if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
        return Reply::json(400, dumped({{"error", "model is required"}}));
    }
    const std::string name = body["model"];
    Responder responder;
    StreamScript script;
    {
        std::lock_guard lock(mutex_);
        bool known = false;
        // Models are checked before the unload test, so unloading an unknown model also gets a
        // 404.
        for (const auto& model : models_) known = known || sameName(model.name, name);
        if (!known) return Reply::json(404, dumped({{"error", "model \"" + name + "\" not found, try pulling it first"}}));
        responder = responder_;
        script = streamScript_;
    }
    if (isUnload(body)) {
        return Reply::json(200, dumped({{"model", name},
                                        {"created_at", "2025-05-01T10:00:00.000000Z"},
                                        {"message", {{"role", "assistant"}, {"content", ""}}},
                                        {"done_reason", "unload"},
                                        {"done", true}}));
    }
    // An absent "stream" means streamed; a non-boolean value means not streamed.
    const bool stream = !body.contains("stream") || (body["stream"].is_boolean() && body["stream"].get<bool>());
    // The script serves only streamed chats; a chat that is not streamed uses the responder even
    // when a script is set.
    if (stream && script) {
        Reply reply;
        reply.headers = {{"Content-Type", "application/x-ndjson"}};
        for (const auto& chunk : script(request.body)) {
            reply.pieces.emplace_back(std::chrono::milliseconds(0), streamLine(name, chunk) + "\n");
        }
        return reply;
    }
    const std::string content = responder(request.body);
    if (!stream) return Reply::json(200, chatBody(name, content));

    // Streamed: the content in up to three pieces, then the final chunk.
    Reply reply;
    reply.headers = {{"Content-Type", "application/x-ndjson"}};
    // Rounds a third upward: 10 characters give step 4 and pieces of 4, 4 and 2; empty content
    // gives step 1 and no pieces, so only the final chunk is sent.
    const size_t step = std::max<size_t>(1, (content.size() + 2) / 3);
    for (size_t start = 0; start < content.size(); start += step) {
        reply.pieces.emplace_back(std::chrono::milliseconds(0), chatBody(name, content.substr(start, step), false) + "\n");
    }
    // The closing chunk has empty content and the statistics of a done reply.
    reply.pieces.emplace_back(std::chrono::milliseconds(0), chatBody(name, "", true) + "\n");
    return reply;
}

}  // namespace platform::ollama::testing
