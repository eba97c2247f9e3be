/*
 * Tests the Ollama executor end to end against a fake Ollama server. Each test builds a Fixture,
 * which is a fake server plus a client bound to it, and resolves an installed model through that
 * client. It then calls the model's executor's respond with a request and a RecordingChannel.
 * Assertions read either the events the channel recorded, turned into short strings by describe,
 * or the single chat request body the server received. Failure cases check the exception's text or
 * kind, and request-building failures also check that no chat request went out. Timeouts and
 * cancellation use a stream that stalls after its first line.
 */
#include "FoundationOllama/Sources/FoundationOllamaError.h"
#include "FoundationOllama/Sources/OllamaLanguageModelExecutor.h"
#include "platform/languagemodel/testing/ScriptedLanguageModel.h"

#include "FoundationOllamaTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <thread>

using namespace foundation_ollama;
using namespace std::chrono_literals;
using foundation_ollama::testing::clientFor;
using nlohmann::json;
using platform::languagemodel::CancellationError;
using platform::languagemodel::ContextOptions;
using platform::languagemodel::GenerationEvent;
using platform::languagemodel::GenerationOptions;
using platform::languagemodel::GenerationSchema;
using platform::languagemodel::LanguageModelError;
using platform::languagemodel::LanguageModelExecutorGenerationRequest;
using platform::languagemodel::ReasoningLevel;
using platform::languagemodel::Transcript;
using platform::languagemodel::testing::RecordingChannel;
using platform::ollama::testing::FakeModel;
using platform::ollama::testing::FakeOllamaServer;
using platform::ollama::testing::Reply;
using platform::ollama::testing::StreamChunk;

namespace {

// Entry ids and tool-call ids start with this id; describe cuts that prefix off, so expectations
// read as "-response" or "-tool-0".
const std::string requestID = "0A1B2C3D-0000-4000-8000-00000000ABCD";

using ToolMode = GenerationOptions::ToolCallingMode;

// Members initialize in declaration order, so the server exists before clientFor reads its base
// URL in the constructor.
struct Fixture {
    FakeOllamaServer server;
    std::shared_ptr<const ollama::Client> client;

    // The models are set after the client is built, which is harmless because nothing is requested
    // until model() is called. The default timeout is 10s; AStalledStreamTimesOut passes 300ms.
    explicit Fixture(std::vector<FakeModel> models = {{.name = "llama3.2:3b"}}, std::chrono::milliseconds timeout = 10s)
        : client(clientFor(server, timeout)) {
        server.setModels(std::move(models));
    }

    // This looks the model up on the server, so it must run after the models are set. The
    // two-minute keep-alive given here is what appears as "2m" in the chat body.
    std::shared_ptr<const OllamaLanguageModel> model(const std::string& name = "llama3.2:3b",
                                                     OllamaOptions options = {}) const {
        return installedModel(*ollama::ModelIdentifier::parse(name), client, std::move(options), ollama::KeepAlive::minutes(2));
    }

    // The JSON body of the one chat request.
    json chatBody() const {
        const auto requests = server.chatRequests();
        // Any count other than exactly one request yields null JSON, so a body check fails instead
        // of reading the wrong request.
        return requests.size() == 1 ? json::parse(requests[0].body) : json();
    }
};

// The request holds one user prompt, "Hi", which becomes messages [{role:user, content:Hi}] in the
// chat body.
LanguageModelExecutorGenerationRequest request() {
    LanguageModelExecutorGenerationRequest request;
    request.id = requestID;
    request.transcript.entries = {Transcript::Prompt{{Transcript::TextSegment{"Hi"}}}};
    return request;
}

// This tool definition turns into the single entry of the body's tools array, with its schema as
// the parameters.
Transcript::ToolDefinition lookupTool() {
    return {"lookup", "Finds things.", GenerationSchema("Lookup", json{{"type", "object"}})};
}

std::string describe(const GenerationEvent& event) {
    // Indexed by the event's entry cast to int, so this order must match the entry enum:
    // reasoning, response, tools.
    static const char* entries[] = {"reasoning", "response", "tools"};
    // For example, an entryID of requestID followed by "-response" in the response entry gives
    // "response@-response ".
    std::string text = std::string(entries[static_cast<int>(event.entry)]) + "@" + event.entryID.substr(requestID.size()) + " ";
    if (const auto* append = std::get_if<GenerationEvent::AppendText>(&event.action)) return text + "append " + append->text;
    if (const auto* metadata = std::get_if<GenerationEvent::UpdateMetadata>(&event.action)) {
        text += "metadata";
        // Any metadata value equal to the request id prints as ID, giving "requestID=ID".
        for (const auto& [key, value] : metadata->metadata) text += " " + key + "=" + (value == requestID ? "ID" : value);
        return text;
    }
    if (const auto* usage = std::get_if<GenerationEvent::UpdateUsage>(&event.action)) {
        return text + "usage " + std::to_string(usage->input.totalTokenCount) + "/" +
               std::to_string(usage->output.totalTokenCount);
    }
    // An action that is not append, metadata or usage is taken to be a tool call; std::get throws
    // bad_variant_access if it is anything else.
    const auto& call = std::get<GenerationEvent::ToolCall>(event.action);
    return text + "call " + call.id.substr(requestID.size()) + " " + call.name + " " + call.action.text;
}

std::vector<std::string> described(const std::vector<GenerationEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& event : events) texts.push_back(describe(event));
    return texts;
}

// Each case scripts the streamed chunks and pins the exact events and any failure. Text streams at
// once in automatic mode. Tool calls are held until the final done chunk. Metadata and usage are
// sent only with that final chunk, on the last entry.
TEST(OllamaExecutor, StreamsChunksAsEvents) {
    struct Case {
        const char* name;
        std::vector<StreamChunk> chunks;
        ToolMode mode = ToolMode::automatic;
        std::vector<std::string> events;
        const char* failure = nullptr;
    };
    // Renders as the call's action text {"q":"x"} in the expected event.
    const std::string call = R"([{"function":{"name":"lookup","arguments":{"q":"x"}}}])";
    const std::string twoCalls =
        R"([{"function":{"name":"a","arguments":{}}},{"function":{"name":"b","arguments":{}}}])";
    // Usage counts that are missing read as 0/0. In required mode, text is held back until a call
    // is seen, so a reply without a call sends nothing. A second call fails even across chunks,
    // after the earlier text was already sent.
    const Case cases[] = {
        {"thinking, content, counts",
         {{.thinking = "Hmm"}, {.content = "Hel"}, {.content = "lo"}, {.done = true, .promptEvalCount = 12, .evalCount = 34}},
         ToolMode::automatic,
         {"reasoning@-reasoning append Hmm", "response@-response append Hel", "response@-response append lo",
          "response@-response metadata model=llama3.2:3b requestID=ID", "response@-response usage 12/34"}},
        {"a final chunk without counts",
         {{.content = "Hi"}, {.done = true}},
         ToolMode::automatic,
         {"response@-response append Hi", "response@-response metadata model=llama3.2:3b requestID=ID",
          "response@-response usage 0/0"}},
        {"nothing at all", {{.done = true}}, ToolMode::automatic, {}},
        {"a tool call is sent whole with the final chunk",
         {{.toolCallsJSON = call}, {.done = true, .promptEvalCount = 5, .evalCount = 6}},
         ToolMode::automatic,
         {R"(tools@-tools call -tool-0 lookup {"q":"x"})", "tools@-tools metadata model=llama3.2:3b requestID=ID",
          "tools@-tools usage 5/6"}},
        {"no final chunk: the pending call and the usage are never sent",
         {{.content = "Hi"}, {.toolCallsJSON = call}},
         ToolMode::automatic,
         {"response@-response append Hi"}},
        {"two calls in one chunk", {{.toolCallsJSON = twoCalls}, {.done = true}}, ToolMode::automatic, {},
         "OllamaClient 1.8.0 cannot preserve parallel tool-call identity."},
        {"one call in each of two chunks",
         {{.content = "A"}, {.toolCallsJSON = call}, {.toolCallsJSON = call}, {.done = true}},
         ToolMode::automatic,
         {"response@-response append A"},
         "OllamaClient 1.8.0 cannot preserve parallel tool-call identity."},
        {"a required call that never comes: nothing is sent",
         {{.content = "No tools today"}, {.done = true}},
         ToolMode::required,
         {},
         "The model did not call a required tool."},
        {"a required call: the whole reply once it is known",
         {{.content = "Calling"}, {.toolCallsJSON = call}, {.done = true}},
         ToolMode::required,
         {"response@-response append Calling", R"(tools@-tools call -tool-0 lookup {"q":"x"})",
          "tools@-tools metadata model=llama3.2:3b requestID=ID", "tools@-tools usage 0/0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model shows "tools", so enabling lookupTool passes the capability check in every
        // case.
        Fixture fixture({{.name = "llama3.2:3b", .capabilities = {"completion", "tools"}}});
        // Every chat request gets the same chunks, whatever its body.
        fixture.server.setStreamScript([&](const std::string&) { return c.chunks; });
        auto generation = request();
        generation.generationOptions.toolCallingMode = c.mode;
        generation.enabledToolDefinitions = {lookupTool()};
        const auto model = fixture.model();
        RecordingChannel channel;
        // A case passes only if it fails exactly when failure is set, with that exact message.
        // Events are checked either way, which pins any partial output sent before a failure.
        try {
            model->makeExecutor()->respond(generation, *model, channel);
            EXPECT_EQ(c.failure, nullptr) << "no failure";
        } catch (const std::exception& error) {
            ASSERT_NE(c.failure, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.failure);
        }
        EXPECT_EQ(described(channel.events()), c.events);
    }
}

TEST(OllamaExecutor, BuildsTheChatRequestFromTheModelAndTheOptions) {
    // Three models: one with thinking and tools, one thinking model of the gptoss family, and one
    // with completion only.
    const std::vector<FakeModel> models = {
        {.name = "qwen3:8b", .capabilities = {"completion", "thinking", "tools"}},
        {.name = "gpt-oss:20b", .family = "gptoss", .capabilities = {"completion", "thinking"}},
        {.name = "llama3.2:3b", .capabilities = {"completion"}},
    };
    // NaN cannot be written as JSON, so schemas holding it make request building fail.
    const double nan = std::nan("");
    struct Case {
        const char* name;
        const char* model;
        std::function<void(LanguageModelExecutorGenerationRequest&)> configure;
        std::function<void(const json&)> check;  // of the chat body
        const char* failure = nullptr;
        // These are the model's configured options; generation options override them key by key.
        OllamaOptions baseOptions = {};
    };
    // The gptoss model refuses a reasoning level. A thinking model without a level gets
    // think:false, and a model that cannot think gets no think key. Disallowed tools skip both the
    // capability check and the tools field.
    const Case cases[] = {
        {"a reasoning level asks for thinking", "qwen3:8b",
         [](auto& r) { r.contextOptions.reasoningLevel = ReasoningLevel::high; },
         [](const json& body) { EXPECT_EQ(body["think"], true); }},
        {"a reasoning level on gpt-oss", "gpt-oss:20b",
         [](auto& r) { r.contextOptions.reasoningLevel = ReasoningLevel::low; }, nullptr,
         "The selected Ollama model does not support reasoning."},
        {"no reasoning level: a thinking model is told not to", "qwen3:8b", [](auto&) {},
         [](const json& body) { EXPECT_EQ(body["think"], false); }},
        {"no reasoning level on a model that cannot think", "llama3.2:3b", [](auto&) {},
         [](const json& body) { EXPECT_FALSE(body.contains("think")); }},
        {"tools for a model with tools", "qwen3:8b", [](auto& r) { r.enabledToolDefinitions = {lookupTool()}; },
         [](const json& body) {
             EXPECT_EQ(body["tools"], json::array({{{"type", "function"},
                                                    {"function",
                                                     {{"name", "lookup"},
                                                      {"description", "Finds things."},
                                                      {"parameters", {{"type", "object"}}}}}}}));
         }},
        {"tools for a model without tools", "llama3.2:3b", [](auto& r) { r.enabledToolDefinitions = {lookupTool()}; },
         nullptr, "The selected Ollama model does not support tools."},
        {"tools disallowed", "llama3.2:3b",
         [](auto& r) {
             r.enabledToolDefinitions = {lookupTool()};
             r.generationOptions.toolCallingMode = ToolMode::disallowed;
         },
         [](const json& body) { EXPECT_FALSE(body.contains("tools")); }},
        {"a tool schema that cannot be written", "qwen3:8b",
         [nan](auto& r) {
             r.enabledToolDefinitions = {{"lookup", "", GenerationSchema("Lookup", json{{"maximum", nan}})}};
         },
         nullptr, "An Ollama tool schema could not be created: The value holds a number that JSON cannot represent"},
        {"a schema travels as the format", "llama3.2:3b",
         [](auto& r) { r.schema = GenerationSchema("Brief", json{{"type", "object"}, {"required", {"overview"}}}); },
         [](const json& body) { EXPECT_EQ(body["format"], (json{{"type", "object"}, {"required", {"overview"}}})); }},
        {"a schema that cannot be written", "llama3.2:3b",
         [nan](auto& r) { r.schema = GenerationSchema("Brief", json{{"maximum", nan}}); }, nullptr,
         "The value holds a number that JSON cannot represent"},
        {"greedy sampling wins over the temperature", "llama3.2:3b",
         [](auto& r) {
             r.generationOptions.temperature = 0.7;
             r.generationOptions.samplingMode = GenerationOptions::SamplingMode::greedy();
             r.generationOptions.maximumResponseTokens = 512;
         },
         [](const json& body) {
             // Greedy sampling forces temperature 0 over the 0.7 given. maximumResponseTokens
             // becomes num_predict, and unset options are left out entirely.
             EXPECT_EQ(body["options"], (json{{"temperature", 0.0}, {"num_predict", 512}}));
             EXPECT_EQ(body["keep_alive"], "2m");
             EXPECT_EQ(body["stream"], true);
             EXPECT_EQ(body["model"], "llama3.2:3b");
             EXPECT_EQ(body["messages"], json::array({{{"role", "user"}, {"content", "Hi"}}}));
         }},
        {"top-k with a seed", "llama3.2:3b",
         [](auto& r) { r.generationOptions.samplingMode = GenerationOptions::SamplingMode::randomTopK(40, 7); },
         [](const json& body) { EXPECT_EQ(body["options"], (json{{"top_k", 40}, {"seed", 7}})); }},
        {"a seed beyond the signed range is clamped", "llama3.2:3b",
         [](auto& r) {
             r.generationOptions.samplingMode =
                 GenerationOptions::SamplingMode::randomProbabilityThreshold(0.9, 18446744073709551615ULL);
         },
         [](const json& body) {
             // The unsigned 64-bit maximum becomes the signed 64-bit maximum rather than wrapping
             // to a negative seed.
             EXPECT_EQ(body["options"], (json{{"top_p", 0.9}, {"seed", 9223372036854775807LL}}));
         }},
        {"a generation temperature replaces the configured one", "llama3.2:3b",
         [](auto& r) { r.generationOptions.temperature = 0.9; },
         [](const json& body) { EXPECT_EQ(body["options"], (json{{"temperature", 0.9}, {"num_ctx", 8192}})); }, nullptr,
         {{"temperature", ollama::JSONValue(0.3)}, {"num_ctx", ollama::JSONValue(8192)}}},
        {"without one the configured temperature stays", "llama3.2:3b", [](auto&) {},
         [](const json& body) { EXPECT_EQ(body["options"], (json{{"temperature", 0.3}})); }, nullptr,
         {{"temperature", ollama::JSONValue(0.3)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture(models);
        auto generation = request();
        c.configure(generation);
        const auto model = fixture.model(c.model, c.baseOptions);
        RecordingChannel channel;
        try {
            model->makeExecutor()->respond(generation, *model, channel);
            // This ASSERT returns from the whole test, so an unexpected success stops the
            // remaining cases instead of running check on a missing body.
            ASSERT_EQ(c.failure, nullptr) << "no failure";
            c.check(fixture.chatBody());
        } catch (const std::exception& error) {
            ASSERT_NE(c.failure, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.failure);
            // Every request-building failure happens before the chat request is sent.
            EXPECT_TRUE(fixture.server.chatRequests().empty());
        }
    }
}

TEST(OllamaExecutor, MapsRateLimitsAndTimeOutsAndPassesOtherServerFailures) {
    {
        Fixture fixture;
        const auto model = fixture.model();
        // Every chat request gets a 429 reply with an error body.
        fixture.server.http().on("POST", "/api/chat", [](const auto&) {
            return Reply::json(429, R"({"error":"too many requests, slow down"})");
        });
        RecordingChannel channel;
        try {
            model->makeExecutor()->respond(request(), *model, channel);
            ADD_FAILURE() << "no failure";
        } catch (const LanguageModelError& error) {
            EXPECT_EQ(error.kind(), LanguageModelError::Kind::rateLimited);
            // The server's error text becomes the message, and no reset date is derived.
            EXPECT_FALSE(error.resetDate());
            EXPECT_STREQ(error.what(), "too many requests, slow down");
        }
    }
    {
        Fixture fixture;
        const auto model = fixture.model();
        // Removing the model after it was resolved makes the chat fail with 404. That error
        // reaches the caller as the client's own ClientError, unmapped.
        fixture.server.setModels({});  // gone since it was looked up
        RecordingChannel channel;
        try {
            model->makeExecutor()->respond(request(), *model, channel);
            ADD_FAILURE() << "no failure";
        } catch (const ollama::ClientError& error) {
            EXPECT_EQ(error.statusCode(), 404);
        }
    }
}

// A stream that sends one chunk and then falls silent.
Reply stalledStream() {
    Reply reply;
    // Two stream lines; only the first, carrying "Hel", is ever delivered.
    reply.body = FakeOllamaServer::streamLine("llama3.2:3b", {.content = "Hel"}) + "\n" +
                 FakeOllamaServer::streamLine("llama3.2:3b", {.content = "lo", .done = true}) + "\n";
    // The cut falls just past the first newline, so the delivered body ends with the complete
    // "Hel" line and the done line never arrives.
    reply.cutAfter = reply.body.find('\n') + 1;
    reply.fault = Reply::Fault::stallInBody;
    return reply;
}

TEST(OllamaExecutor, AStalledStreamTimesOut) {
    // A 300ms client timeout ends the stalled read well before the test would hang.
    Fixture fixture({{.name = "llama3.2:3b"}}, 300ms);
    const auto model = fixture.model();
    fixture.server.http().on("POST", "/api/chat", [](const auto&) { return stalledStream(); });
    RecordingChannel channel;
    try {
        model->makeExecutor()->respond(request(), *model, channel);
        ADD_FAILURE() << "no failure";
    } catch (const LanguageModelError& error) {
        EXPECT_EQ(error.kind(), LanguageModelError::Kind::timeout);
    }
    // The chunk that arrived before the stall was already forwarded and is not withdrawn.
    EXPECT_EQ(described(channel.events()), std::vector<std::string>{"response@-response append Hel"});
}

TEST(OllamaExecutor, AStopTokenCancelsTheStream) {
    // The default 10s timeout cannot fire before the stop at about 200ms, so the error must come
    // from cancellation.
    Fixture fixture;
    const auto model = fixture.model();
    fixture.server.http().on("POST", "/api/chat", [](const auto&) { return stalledStream(); });
    std::stop_source stop;
    auto generation = request();
    generation.stop = stop.get_token();
    // The jthread joins at scope exit, after respond has returned or thrown.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    RecordingChannel channel;
    EXPECT_THROW(model->makeExecutor()->respond(generation, *model, channel), CancellationError);
}

TEST(OllamaExecutor, ServesOnlyOllamaModels) {
    Fixture fixture;
    const auto model = fixture.model();
    platform::languagemodel::testing::ScriptedLanguageModel other;
    RecordingChannel channel;
    // A model that is not an Ollama model is refused before any request is made.
    EXPECT_THROW(model->makeExecutor()->respond(request(), other, channel), std::invalid_argument);
}

}  // namespace
