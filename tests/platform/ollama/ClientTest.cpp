/*
 * Tests the Ollama client end to end against an in-process fake server, plus the value types it
 * depends on: model identifiers, keep-alive durations and JSON values. Each client test sets up a
 * FakeOllamaServer, either with installed models and a responder or with raw replies bound to a
 * method and path, then calls the client and checks two things. One is what came back or what was
 * thrown; the other is the request the fake recorded, including headers and the parsed JSON body.
 * The helpers below build a client aimed at the fake, build a two-message chat, and turn an
 * expected exception into a value that can be asserted on.
 */
#include "platform/http/HttpClient.h"
#include "platform/ollama/Client.h"
#include "platform/ollama/testing/FakeOllamaServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace std::chrono_literals;
using namespace platform::ollama;
using platform::http::TransportError;
using platform::http::TransportErrorCode;
using platform::ollama::testing::FakeModel;
using platform::ollama::testing::FakeOllamaServer;
using platform::ollama::testing::RecordedRequest;
using platform::ollama::testing::Reply;

namespace {

// The one timeout is used for both plain requests and generation, so tests that shorten it affect
// every call this client makes.
Client clientFor(const FakeOllamaServer& server, std::chrono::milliseconds timeout = 10s) {
    return Client({.host = server.baseURL(), .userAgent = "Kestu/1.0", .requestTimeout = timeout, .generationTimeout = timeout});
}

// Builds a chat with a system message and a user message; the user role is never set, so it relies
// on the default role serialising as "user".
ChatRequest chatRequest(const std::string& model) {
    ChatRequest request;
    // Dereferenced without a check, so callers must pass a name that ModelIdentifier::parse
    // accepts.
    request.model = *ModelIdentifier::parse(model);
    ChatMessage system;
    system.role = Role::system;
    system.content = "Be brief.";
    ChatMessage user;
    user.content = "Hello";
    request.messages = {system, user};
    return request;
}

// Runs the call and returns the ClientError it throws. If nothing is thrown, it records a
// non-fatal test failure and returns a placeholder error so that the caller's later checks can
// still run.
template <typename Call>
ClientError clientError(Call call) {
    try {
        call();
    } catch (const ClientError& error) {
        return error;
    }
    ADD_FAILURE() << "no ClientError";
    return ClientError(ClientError::Kind::unexpected, "none");
}

// Same pattern as clientError, but for transport-level failures; it returns only the error code.
template <typename Call>
TransportErrorCode transportCode(Call call) {
    try {
        call();
    } catch (const TransportError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no TransportError";
    return TransportErrorCode::unknown;
}

JSONValue bodyOf(const RecordedRequest& request) { return JSONValue::parse(request.body); }

}  // namespace

// Valid names round-trip through text() unchanged. The namespace keeps every slash before the last
// one (as in "hf.co/bartowski"), and the tag follows a single colon. Empty parts, doubled
// separators, a second colon and whitespace are all rejected.
TEST(ModelIdentifier, ParsesNamespaceModelAndTag) {
    const struct {
        const char* text;
        std::optional<ModelIdentifier> expected;
    } cases[] = {
        {"llama3.2", ModelIdentifier{std::nullopt, "llama3.2", std::nullopt}},
        {"qwen3:8b", ModelIdentifier{std::nullopt, "qwen3", "8b"}},
        {"library/gemma3:4b", ModelIdentifier{"library", "gemma3", "4b"}},
        {"hf.co/bartowski/Llama-3.2-1B-GGUF:Q4_K_M", ModelIdentifier{"hf.co/bartowski", "Llama-3.2-1B-GGUF", "Q4_K_M"}},
        {"", std::nullopt},
        {"model:", std::nullopt},
        {":tag", std::nullopt},
        {"/model", std::nullopt},
        {"ns/", std::nullopt},
        {"a//b", std::nullopt},
        {"a:b:c", std::nullopt},
        {"two words", std::nullopt},
        {"tab\tname", std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ModelIdentifier::parse(testCase.text), testCase.expected) << testCase.text;
        if (testCase.expected) {
            EXPECT_EQ(testCase.expected->text(), testCase.text);
        }
    }
}

// Finite durations become strings with a unit suffix. none() and forever() become the integers 0
// and -1, and serverDefault() produces no value at all, so the key can be left out of the request.
TEST(KeepAlive, WireValues) {
    EXPECT_EQ(KeepAlive::minutes(2).wireValue(), JSONValue("2m"));
    EXPECT_EQ(KeepAlive::seconds(30).wireValue(), JSONValue("30s"));
    EXPECT_EQ(KeepAlive::hours(1).wireValue(), JSONValue("1h"));
    EXPECT_EQ(KeepAlive::none().wireValue(), JSONValue(0));
    EXPECT_EQ(KeepAlive::forever().wireValue(), JSONValue(-1));
    EXPECT_FALSE(KeepAlive::serverDefault().wireValue());
}

// A literal with no fraction or exponent stays an integer, while "8192.0" and "1e3" compare equal
// only to doubles. A value too large for a signed 64-bit integer must still be readable as a
// number, and a dump must parse back to an equal value.
TEST(JSONValue, KeepsIntegersApartFromNumbers) {
    const JSONValue value = JSONValue::parse(R"({"a":8192,"b":8192.0,"c":1e3,"d":18446744073709551615,"e":[true,null,"x"]})");
    EXPECT_EQ(value["a"], JSONValue(8192));
    EXPECT_EQ(value["b"], JSONValue(8192.0));
    EXPECT_EQ(value["c"], JSONValue(1000.0));
    EXPECT_TRUE(value["d"].asNumber());
    EXPECT_EQ(value["e"], JSONValue(JSONValue::Array{true, nullptr, "x"}));
    EXPECT_EQ(JSONValue::parse(value.dump()), value);
    EXPECT_THROW(JSONValue::parse("{"), std::invalid_argument);
    // NaN has no JSON spelling, so dumping it throws instead of writing invalid text.
    EXPECT_THROW(JSONValue(std::nan("")).dump(), std::invalid_argument);
}

TEST(OllamaClient, ListsInstalledModelsWithTheirDetails) {
    FakeOllamaServer server;
    server.setModels({{.name = "qwen3:8b", .parameterSize = "8.2B", .quantizationLevel = "Q4_K_M"},
                      {.name = "gemma3:4b", .parameterSize = "4.3B", .quantizationLevel = "Q8_0"}});
    const auto models = clientFor(server).listModels();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].name, "qwen3:8b");
    EXPECT_EQ(models[0].details.parameterSize, "8.2B");
    EXPECT_EQ(models[0].details.quantizationLevel, "Q4_K_M");
    // No family was given for this model, so "llama" comes from the fake server's own default
    // details.
    EXPECT_EQ(models[1].details.family, "llama");
    // Checks that the configured user agent is sent on each request.
    EXPECT_EQ(server.http().requests("/api/tags").at(0).header("User-Agent"), "Kestu/1.0");

    // A server behind a path prefix is asked under that prefix.
    server.http().on("GET", "/ollama/api/tags", [](const RecordedRequest&) { return Reply::json(200, R"({"models":[]})"); });
    // The path in the host URL is kept as a prefix, so the request must land on the handler
    // registered under "/ollama". An empty user agent must not stop the request from being sent.
    EXPECT_TRUE(Client({.host = server.baseURL() + "/ollama", .userAgent = ""}).listModels().empty());
    EXPECT_EQ(server.http().requestCount("/ollama/api/tags"), 1u);
}

TEST(OllamaClient, ShowsModelInformationAndCapabilities) {
    FakeOllamaServer server;
    server.setModels({{.name = "llama3.2:3b",
                       .modelInfoJSON = R"({"llama.context_length":131072,"general.architecture":"llama"})",
                       .capabilities = {"completion", "tools"}}});
    const auto information = clientFor(server).showModel(*ModelIdentifier::parse("llama3.2:3b"));
    // The parameter size was not set in setModels, so this value comes from the fake's defaults;
    // model info and capabilities come from the JSON given above.
    EXPECT_EQ(information.details.parameterSize, "3.2B");
    EXPECT_EQ(information.modelInfo.at("llama.context_length"), JSONValue(131072));
    EXPECT_EQ(information.capabilities, (std::vector<std::string>{"completion", "tools"}));
    EXPECT_EQ(bodyOf(server.http().requests("/api/show").at(0))["model"], JSONValue("llama3.2:3b"));

    // An unknown model yields a 404 from the fake. The client must surface it as responseFailed,
    // with the server's error text as the detail.
    const auto missing = clientError([&] { clientFor(server).showModel(*ModelIdentifier::parse("nothing")); });
    EXPECT_EQ(missing.kind(), ClientError::Kind::responseFailed);
    EXPECT_EQ(missing.statusCode(), 404);
    EXPECT_EQ(missing.detail(), "model 'nothing' not found");
}

TEST(OllamaClient, ChatSendsEveryGivenKeyAndReadsTheReply) {
    FakeOllamaServer server;
    server.setModels({{.name = "llama3.2:3b"}});
    // The reply has leading spaces and a trailing newline, which the client must pass through
    // unchanged instead of trimming.
    server.setResponder([](const std::string&) { return std::string("  {\"ok\":true}\n"); });

    ChatRequest request = chatRequest("llama3.2:3b");
    // One option is a double and one an integer; the checks below confirm that each keeps its kind
    // on the wire.
    request.options = std::map<std::string, JSONValue>{{"temperature", 0.2}, {"num_ctx", 8192}};
    request.format = JSONValue(JSONValue::Object{{"type", "object"}});
    request.think = false;
    request.keepAlive = KeepAlive::minutes(2);
    const auto reply = clientFor(server).chat(request);
    EXPECT_EQ(reply.message.role, Role::assistant);
    EXPECT_EQ(reply.message.content, "  {\"ok\":true}\n");
    EXPECT_TRUE(reply.done);
    // 17 is not set anywhere in this test, so it is the eval count the fake puts in its chat
    // replies.
    EXPECT_EQ(reply.evalCount, 17);

    const JSONValue sent = bodyOf(server.chatRequests().at(0));
    EXPECT_EQ(sent["model"], JSONValue("llama3.2:3b"));
    EXPECT_EQ(sent["stream"], JSONValue(false));
    EXPECT_EQ(sent["think"], JSONValue(false));
    EXPECT_EQ(sent["keep_alive"], JSONValue("2m"));
    EXPECT_EQ(sent["format"], JSONValue(JSONValue::Object{{"type", "object"}}));
    EXPECT_EQ(sent["options"]["temperature"], JSONValue(0.2));
    EXPECT_EQ(sent["options"]["num_ctx"], JSONValue(8192));
    EXPECT_EQ(sent["messages"],
              JSONValue(JSONValue::Array{JSONValue::Object{{"role", "system"}, {"content", "Be brief."}},
                                         JSONValue::Object{{"role", "user"}, {"content", "Hello"}}}));
}

// A chat with no messages and a keep-alive of none is how a model is unloaded, and the fake
// records it under unloadRequests.
TEST(OllamaClient, ChatLeavesOutKeysThatAreNotGiven) {
    FakeOllamaServer server;
    server.setModels({{.name = "llama3.2:3b"}});
    ChatRequest unload;
    unload.model = *ModelIdentifier::parse("llama3.2:3b");
    unload.keepAlive = KeepAlive::none();
    clientFor(server).chat(unload);
    ASSERT_EQ(server.unloadRequests().size(), 1u);
    const JSONValue sent = bodyOf(server.unloadRequests()[0]);
    EXPECT_EQ(sent["keep_alive"], JSONValue(0));
    // An empty message list is still sent as an empty array, while the unset optional keys below
    // must be left out entirely.
    EXPECT_EQ(sent["messages"], JSONValue(JSONValue::Array{}));
    for (const char* key : {"options", "format", "think", "tools"}) {
        EXPECT_FALSE(sent.asObject()->contains(key)) << key;
    }
}

// Covers the ways the server reports errors. A JSON error field supplies the detail, a plain-text
// body is used with its trailing newline trimmed, and an empty body falls back to "HTTP status N".
// An error field in a 200 answer is still a failure, and the 200 status is kept.
TEST(OllamaClient, ErrorAnswersBecomeResponseFailuresWithTheServersText) {
    const struct {
        int status;
        std::string body;
        std::string detail;
    } cases[] = {
        {400, R"({"error":"invalid format"})", "invalid format"},
        {429, R"({"error":"too many requests"})", "too many requests"},
        {503, "server busy\n", "server busy"},
        {500, "", "HTTP status 500"},
        {200, R"({"error":"model is loading"})", "model is loading"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.status);
        FakeOllamaServer server;
        server.http().on("POST", "/api/chat", [&](const RecordedRequest&) {
            return Reply::json(testCase.status, testCase.body);
        });
        const auto error = clientError([&] { clientFor(server).chat(chatRequest("m")); });
        EXPECT_EQ(error.kind(), ClientError::Kind::responseFailed);
        EXPECT_EQ(error.statusCode(), testCase.status);
        EXPECT_EQ(error.detail(), testCase.detail);
    }
}

// These bodies are, in order: not JSON; a message with an unknown role; a reply with no message;
// and a top-level array. Every one must fail as decodingFailed with the 200 status kept, for chat
// and for listModels alike.
TEST(OllamaClient, UnreadableAnswersAreDecodingFailures) {
    const char* bodies[] = {
        "not json",
        R"({"message":{"role":"wizard","content":"x"}})",
        R"({"done":true})",
        R"([1,2])",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        FakeOllamaServer server;
        server.http().on("POST", "/api/chat", [&](const RecordedRequest&) { return Reply::json(200, body); });
        server.http().on("GET", "/api/tags", [&](const RecordedRequest&) { return Reply::json(200, body); });
        const auto chatError = clientError([&] { clientFor(server).chat(chatRequest("m")); });
        EXPECT_EQ(chatError.kind(), ClientError::Kind::decodingFailed);
        EXPECT_EQ(chatError.statusCode(), 200);
        EXPECT_EQ(clientError([&] { clientFor(server).listModels(); }).kind(), ClientError::Kind::decodingFailed);
    }
}

TEST(OllamaClient, TransportFaultsKeepTheirCodes) {
    FakeOllamaServer server;
    server.http().on("POST", "/api/chat", [](const RecordedRequest&) {
        Reply reply = Reply::json(200, FakeOllamaServer::chatBody("m", "hello"));
        // The body stops partway through, which must surface as a lost connection rather than as a
        // decoding error.
        reply.fault = Reply::Fault::cutBody;
        return reply;
    });
    server.http().on("GET", "/api/tags", [](const RecordedRequest&) {
        Reply reply = Reply::json(200, R"({"models":[]})");
        reply.delay = 5s;
        return reply;
    });
    EXPECT_EQ(transportCode([&] { clientFor(server).chat(chatRequest("m")); }), TransportErrorCode::networkConnectionLost);
    // The 5 s delay is longer than the 200 ms timeout, so the client must report a timeout.
    EXPECT_EQ(transportCode([&] { clientFor(server, 200ms).listModels(); }), TransportErrorCode::timedOut);
    // The client is built before the server closes; building one does not connect, so the refusal
    // only shows up when listModels runs.
    const Client refused = clientFor(server);
    server.http().close();
    EXPECT_EQ(transportCode([&] { refused.listModels(); }), TransportErrorCode::cannotConnectToHost);
}

// Chunks must arrive in order: their content joins back into the responder's text, and exactly one
// chunk marked done comes last.
TEST(OllamaClient, StreamedChatDeliversChunksInOrder) {
    FakeOllamaServer server;
    server.setModels({{.name = "llama3.2:3b"}});
    server.setResponder([](const std::string&) { return std::string("Hello there, world"); });
    std::string text;
    int finals = 0;
    clientFor(server).chatStream(chatRequest("llama3.2:3b"), [&](const ChatResponse& chunk) {
        // The assertion runs inside the callback, so any chunk delivered after the done chunk
        // fails here.
        EXPECT_EQ(finals, 0) << "nothing may follow the final chunk";
        text += chunk.message.content;
        finals += chunk.done ? 1 : 0;
    });
    EXPECT_EQ(text, "Hello there, world");
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(bodyOf(server.chatRequests().at(0))["stream"], JSONValue(true));
}

// The first piece ends in a blank line and in half of the next JSON line. The last line has no
// line feed. The blank line must be skipped, the split line joined, and the final line still
// parsed, giving exactly two chunks.
TEST(OllamaClient, StreamedChatReadsToolCallsAndALastLineWithoutLineFeed) {
    FakeOllamaServer server;
    server.http().on("POST", "/api/chat", [](const RecordedRequest&) {
        Reply reply;
        reply.pieces = {
            {0ms, R"({"model":"m","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"lookup","arguments":{"q":"x","n":2}}}]},"done":false})"
                  "\n\n{\"model\":\"m\",\"mess"},
            {10ms, R"(age":{"role":"assistant","content":"."},"done":true,"eval_count":3})"},
        };
        return reply;
    });
    std::vector<ChatResponse> chunks;
    clientFor(server).chatStream(chatRequest("m"), [&](const ChatResponse& chunk) { chunks.push_back(chunk); });
    ASSERT_EQ(chunks.size(), 2u);
    ASSERT_EQ(chunks[0].message.toolCalls.size(), 1u);
    EXPECT_EQ(chunks[0].message.toolCalls[0].name, "lookup");
    EXPECT_EQ(chunks[0].message.toolCalls[0].arguments, JSONValue(JSONValue::Object{{"q", "x"}, {"n", 2}}));
    EXPECT_TRUE(chunks[1].done);
    EXPECT_EQ(chunks[1].evalCount, 3);
}

TEST(OllamaClient, StreamedChatFailures) {
    // Makes a reply that sends each line as its own immediate piece, with an optional fault
    // applied after them.
    auto streamOf = [](std::vector<std::string> lines, Reply::Fault fault = Reply::Fault::none) {
        Reply reply;
        for (auto& line : lines) reply.pieces.emplace_back(0ms, std::move(line));
        reply.fault = fault;
        return reply;
    };
    const std::string firstChunk = FakeOllamaServer::chatBody("m", "Hel", false) + "\n";

    // chunksBefore counts the chunks the callback must receive before the failure. An empty detail
    // means the detail is not checked.
    struct Case {
        const char* name;
        Reply reply;
        std::optional<ClientError::Kind> kind;  // else a lost connection
        std::optional<int> status;
        std::string detail;
        size_t chunksBefore;
    };
    // The first and third cases fail after one good chunk. An error line inside a 200 stream is
    // responseFailed with status 200, and an HTML line is decodingFailed. A cut stream has no kind
    // at all and must come through as a transport error.
    const std::vector<Case> cases = {
        {"error line inside a 200 stream", streamOf({firstChunk, "{\"error\":\"an error was encountered while running the model\"}\n"}),
         ClientError::Kind::responseFailed, 200, "an error was encountered while running the model", 1},
        {"error status", Reply::json(429, R"({"error":"server busy, please try again"})"), ClientError::Kind::responseFailed,
         429, "server busy, please try again", 0},
        {"garbage line", streamOf({firstChunk, "<html>\n"}), ClientError::Kind::decodingFailed, 200, "", 1},
        {"cut stream", streamOf({firstChunk}, Reply::Fault::cutBody), std::nullopt, std::nullopt, "", 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeOllamaServer server;
        // The reply is captured by copy, so each request gets the whole case reply, pieces
        // included.
        server.http().on("POST", "/api/chat", [reply = testCase.reply](const RecordedRequest&) { return reply; });
        size_t chunks = 0;
        auto call = [&] { clientFor(server).chatStream(chatRequest("m"), [&](const ChatResponse&) { ++chunks; }); };
        if (testCase.kind) {
            const auto error = clientError(call);
            EXPECT_EQ(error.kind(), *testCase.kind);
            EXPECT_EQ(error.statusCode(), testCase.status);
            if (!testCase.detail.empty()) {
                EXPECT_EQ(error.detail(), testCase.detail);
            }
        } else {
            EXPECT_EQ(transportCode(call), TransportErrorCode::networkConnectionLost);
        }
        EXPECT_EQ(chunks, testCase.chunksBefore);
    }
}

// A host that is not a URL must fail when the request is made, as requestFailed rather than as a
// transport error; building the Client with it does not throw.
TEST(OllamaClient, InvalidHostIsARequestFailure) {
    ClientConfiguration configuration;
    configuration.host = "not a url";
    const Client client(configuration);
    EXPECT_EQ(clientError([&] { client.listModels(); }).kind(), ClientError::Kind::requestFailed);
}
