#pragma once

// A fake Ollama server on 127.0.0.1 for tests and benchmarks: it serves the version probe, the
// installed models, model details and chat (whole or streamed as newline-delimited JSON) from a
// script, and every fault of FakeHttpServer through http(). Model names match without regard to
// case, as on the real server.

#include "platform/http/testing/FakeHttpServer.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::ollama::testing {

using http::testing::RecordedRequest;
using http::testing::Reply;

struct FakeModel {
    std::string name;
    std::string parameterSize = "3.2B";
    std::string quantizationLevel = "Q4_K_M";
    std::string family = "llama";
    std::string modelInfoJSON = "{}";  // the "model_info" object, as JSON text
    std::vector<std::string> capabilities = {"completion"};
    // When set, showing this model fails with that status (and an "error" body).
    std::optional<int> showFailureStatus{};
};

// One line of a scripted chat stream.
struct StreamChunk {
    std::string content{};
    std::optional<std::string> thinking{};
    std::string toolCallsJSON{};  // the "tool_calls" list as JSON text; none when empty
    bool done = false;
    std::optional<std::int64_t> promptEvalCount{};
    std::optional<std::int64_t> evalCount{};
};

class FakeOllamaServer {
public:
    // Answers a chat request (its JSON body) with the reply's content.
    using Responder = std::function<std::string(const std::string& requestBody)>;

    explicit FakeOllamaServer(std::uint16_t port = 0);

    http::testing::FakeHttpServer& http() { return server_; }
    std::string baseURL() const { return server_.baseURL(); }
    std::uint16_t port() const { return server_.port(); }

    void setVersion(std::string version);  // "" answers {"version":""}
    void setModels(std::vector<FakeModel> models);
    // The default responder answers with a fixed sentence.
    void setResponder(Responder responder);

    // Answers streamed chats with these lines instead of the responder's content, each naming the
    // requested model. A script without a done chunk ends the stream without one.
    using StreamScript = std::function<std::vector<StreamChunk>(const std::string& requestBody)>;
    void setStreamScript(StreamScript script);

    // Chat requests that carried messages, and unload requests (no messages, "keep_alive" 0).
    std::vector<RecordedRequest> chatRequests() const;
    std::vector<RecordedRequest> unloadRequests() const;

    // Bodies of the chat replies, whole and streamed, for scripting other routes.
    static std::string chatBody(const std::string& model, const std::string& content, bool done = true);
    static std::string streamLine(const std::string& model, const StreamChunk& chunk);

private:
    Reply answerChat(const RecordedRequest& request);
    // The readable requests to "/api/chat" that are unloads, or those that are not.
    std::vector<RecordedRequest> chatRouteRequests(bool unloads) const;

    http::testing::FakeHttpServer server_;
    mutable std::mutex mutex_;
    std::string version_ = "0.12.6";
    std::vector<FakeModel> models_;
    Responder responder_;
    StreamScript streamScript_;
};

}  // namespace platform::ollama::testing
