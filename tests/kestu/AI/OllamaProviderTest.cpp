/*
 * Tests OllamaProvider against a fake Ollama server whose models, responder and individual routes
 * can be replaced per test, with a FakeServerRuntime that counts ensureRunning calls and runs an
 * optional hook. Fixture keeps the server in an optional so a test can drop it, making connections
 * fail, and recreate it on the same port from the hook, standing in for a started Ollama. The
 * tests cover model listing and description, the chat body sent, how HTTP and runtime failures
 * become AIFailure texts, the one-start-one-retry policy, tracking and unloading of used models,
 * and full summaries through AIProviderRegistry and DiscussionSummaryService, including how many
 * chunk and consolidation requests a context size implies.
 */
#include "kestu/AI/AIProviderRegistry.h"
#include "kestu/AI/DiscussionSummaryService.h"
#include "kestu/AI/OllamaProvider.h"
#include "platform/ollama/testing/FakeOllamaServer.h"

#include "AITestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

using namespace kestu;
using namespace std::chrono_literals;
using kestu::testing::FakeServerRuntime;
using kestu::testing::failureOf;
using platform::ollama::JSONValue;
using platform::ollama::testing::FakeModel;
using platform::ollama::testing::FakeOllamaServer;
using platform::ollama::testing::RecordedRequest;
using platform::ollama::testing::Reply;

namespace {

// The text expected when the server cannot be reached and no runtime error text applies, both
// after a time-out and after a retry that is refused again.
const char* unavailable = "Ollama is unavailable and could not be started automatically";

// A fake server whose listening can be switched off and on: the runtime's start-up "starts" it.
struct Fixture {
    // Built in place at once, but kept optional so tests can reset it and emplace a new one.
    std::optional<FakeOllamaServer> server{std::in_place};
    // The members are initialised in declaration order, so the server exists before its URL is
    // read. The URL is kept, so it still points at the right place after the server is recreated
    // on the same port.
    std::string baseURL = server->baseURL();
    // Shared with the provider so tests can read ensureCalls and set onEnsure after construction.
    std::shared_ptr<FakeServerRuntime> runtime = std::make_shared<FakeServerRuntime>();
    std::unique_ptr<OllamaProvider> provider;

    // Generous default timeouts so only the time-out test, which passes its own, can time out.
    explicit Fixture(OllamaProviderTimeouts timeouts = {.request = 10s, .generation = 10s}) {
        // The models are registered out of alphabetical order so the listing test can show the
        // provider sorts them.
        server->setModels({{.name = "qwen3:8b", .parameterSize = "8.2B", .quantizationLevel = "Q4_K_M"},
                           {.name = "gemma3:4b", .parameterSize = "4.3B", .quantizationLevel = "Q4_K_M"}});
        provider = std::make_unique<OllamaProvider>(baseURL, runtime, timeouts);
    }

    // The defaults here are what the body checks expect: two messages in order, and temperature
    // 0.2 in options.
    AIGenerationRequest request(const std::string& model = "qwen3:8b") const {
        AIGenerationRequest request;
        request.modelID = AIModelID(model);
        request.messages = {AIMessage{AIMessageRole::system, "Be brief."}, AIMessage{AIMessageRole::user, "Hello"}};
        request.temperature = 0.2;
        return request;
    }
};

}  // namespace

TEST(OllamaProvider, ListsInstalledModelsSortedWithDetails) {
    Fixture fixture;
    const auto models = fixture.provider->listModels();
    ASSERT_EQ(models.size(), 2u);
    // Listing leaves the context window empty; only describing a single model reads it.
    EXPECT_EQ(models[0], (AIModelDescriptor{AIModelID("gemma3:4b"), "gemma3:4b", "4.3B \u00B7 Q4_K_M", std::nullopt}));
    EXPECT_EQ(models[1], (AIModelDescriptor{AIModelID("qwen3:8b"), "qwen3:8b", "8.2B \u00B7 Q4_K_M", std::nullopt}));
    EXPECT_EQ(fixture.server->http().requests("/api/tags").at(0).header("User-Agent"), "Kestu/1.0");
    // A server that answers needs no start.
    EXPECT_EQ(fixture.runtime->ensureCalls, 0);
    // Listing models does not count as using one, so nothing will be unloaded.
    EXPECT_TRUE(fixture.provider->usedModelIDs().empty());
}

// Only integer values of keys that end in context_length count, and
// rope.scaling.original_context_length is ignored even when it is the largest, as 999999 shows. A
// float such as 8192.0 or a string gives no context window, and when several keys qualify the
// largest wins: 4096 and 8192 give 8192.
TEST(OllamaProvider, DescribesAModelWithItsLargestIntegerContextLength) {
    const struct {
        const char* modelInfo;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {R"({"a.context_length":4096,"b.context_length":8192})", 8192},
        {R"({"rope.scaling.original_context_length":999999,"llama.context_length":131072})", 131072},
        {R"({"llama.context_length":8192.0})", std::nullopt},
        {R"({"llama.context_length":"8192"})", std::nullopt},
        {R"({"rope.scaling.original_context_length":4096})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& testCase : cases) {
        // A fresh fixture per case, so each model description comes from a server holding only
        // that case's model info.
        Fixture fixture;
        fixture.server->setModels({{.name = "llama3.2:3b", .modelInfoJSON = testCase.modelInfo}});
        const auto model = fixture.provider->model(AIModelID("llama3.2:3b"));
        EXPECT_EQ(model, (AIModelDescriptor{AIModelID("llama3.2:3b"), "llama3.2:3b", "3.2B \u00B7 Q4_K_M", testCase.expected}))
            << testCase.modelInfo;
    }
}

TEST(OllamaProvider, UnknownOrUnusableModelIdsAreUnavailable) {
    Fixture fixture;
    const AIModelID unknown("nothing:1b");
    // A well-formed id the server does not know is still asked for, and comes back
    // modelUnavailable.
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->model(unknown); }), AIFailure::modelUnavailable(unknown));
    // Malformed ids, namely empty, containing a space, or with nothing after the colon, fail as
    // modelUnavailable before any request, both when described and when generated with.
    for (const char* id : {"", "bad name", "a:"}) {
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->model(AIModelID(id)); }), AIFailure::modelUnavailable(AIModelID(id)));
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->generate(fixture.request(id)); }),
                  AIFailure::modelUnavailable(AIModelID(id)));
    }
    EXPECT_EQ(fixture.server->http().requests("/api/show").size(), 1u);  // only the well-formed id was asked for
    EXPECT_TRUE(fixture.server->chatRequests().empty());
}

TEST(OllamaProvider, GenerateSendsTheSchemaOptionsAndKeepAlive) {
    Fixture fixture;
    // The padding around the JSON shows that generate trims whitespace from the reply.
    fixture.server->setResponder([](const std::string&) { return std::string("  {\"overview\":\"x\"} \n"); });
    auto request = fixture.request();
    // The summary schema goes out verbatim as the "format" field, with snake_case required keys.
    request.responseFormat = AIResponseFormat::jsonSchema(DiscussionSummaryService::responseSchema());
    // A requested context window is sent as options.num_ctx.
    request.contextWindowTokens = 16384;
    EXPECT_EQ(fixture.provider->generate(request), "{\"overview\":\"x\"}");

    const JSONValue sent = JSONValue::parse(fixture.server->chatRequests().at(0).body);
    EXPECT_EQ(sent["model"], JSONValue("qwen3:8b"));
    EXPECT_EQ(sent["stream"], JSONValue(false));
    // Thinking is always switched off and the model is kept loaded for two minutes after the
    // request.
    EXPECT_EQ(sent["think"], JSONValue(false));
    EXPECT_EQ(sent["keep_alive"], JSONValue("2m"));
    EXPECT_EQ(sent["options"], JSONValue(JSONValue::Object{{"temperature", 0.2}, {"num_ctx", 16384}}));
    EXPECT_EQ(sent["format"]["required"],
              JSONValue(JSONValue::Array{"overview", "key_points", "decisions", "action_items"}));
    EXPECT_EQ(sent["format"]["properties"]["action_items"]["items"]["properties"]["assignee"],
              JSONValue(JSONValue::Object{{"type", JSONValue::Array{"string", "null"}}}));
    EXPECT_EQ(sent["messages"],
              JSONValue(JSONValue::Array{JSONValue::Object{{"role", "system"}, {"content", "Be brief."}},
                                         JSONValue::Object{{"role", "user"}, {"content", "Hello"}}}));
    // A successful generation records its model for later unloading.
    EXPECT_EQ(fixture.provider->usedModelIDs(), (std::vector<std::string>{"qwen3:8b"}));

    // A text request sends no format, and no context when none is asked for.
    fixture.provider->generate(fixture.request());
    // The second chat request, sent without a response format or context window.
    const JSONValue plain = JSONValue::parse(fixture.server->chatRequests().at(1).body);
    EXPECT_FALSE(plain.asObject()->contains("format"));
    EXPECT_EQ(plain["options"], JSONValue(JSONValue::Object{{"temperature", 0.2}}));
}

TEST(OllamaProvider, EmptyReplyIsAnInvalidResponse) {
    Fixture fixture;
    // A reply of only whitespace trims to nothing and counts as invalid rather than as an empty
    // answer.
    fixture.server->setResponder([](const std::string&) { return std::string("\n\n  \n"); });
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->generate(fixture.request()); }), AIFailure::invalidResponse());
}

// The server's "error" text is appended after a fixed prefix whatever the status, whether 404, 503
// or 400. A 200 reply whose message is not an object maps to the could-not-read text.
TEST(OllamaProvider, MapsFailuresToTheirTexts) {
    const struct {
        const char* name;
        Reply reply;
        std::string text;
    } cases[] = {
        {"model not found", Reply::json(404, R"({"error":"model not found"})"),
         "Ollama could not complete the request. model not found"},
        {"server busy", Reply::json(503, R"({"error":"server busy, please try again.  maximum pending requests exceeded"})"),
         "Ollama could not complete the request. server busy, please try again.  maximum pending requests exceeded"},
        {"bad request", Reply::json(400, R"({"error":"invalid format"})"), "Ollama could not complete the request. invalid format"},
        {"unreadable", Reply::json(200, R"({"message":"not an object"})"), "Ollama returned a response that Kestu could not read"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Fixture fixture;
        // A route set for /api/chat takes over from the responder for these requests.
        fixture.server->http().on("POST", "/api/chat", [reply = testCase.reply](const RecordedRequest&) { return reply; });
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->generate(fixture.request()); }), AIFailure::provider(testCase.text));
        // Any HTTP answer, even an error, shows the server is up, so none of these tries to start
        // it.
        EXPECT_EQ(fixture.runtime->ensureCalls, 0);
        // The model that failed to answer is unloaded all the same.
        EXPECT_EQ(fixture.provider->usedModelIDs(), (std::vector<std::string>{"qwen3:8b"}));
    }
}

TEST(OllamaProvider, TimeOutFailsAtOnceWithoutStartingTheServer) {
    // Short timeouts against a 5-second delay force the time-out.
    Fixture fixture({.request = 200ms, .generation = 200ms});
    fixture.server->http().on("GET", "/api/tags", [](const RecordedRequest&) {
        Reply reply = Reply::json(200, R"({"models":[]})");
        reply.delay = 5s;
        return reply;
    });
    // A server that answers too slowly is reported as unavailable and is not restarted.
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->listModels(); }), AIFailure::provider(unavailable));
    EXPECT_EQ(fixture.runtime->ensureCalls, 0);
}

TEST(OllamaProvider, RefusedConnectionStartsTheServerAndRetriesOnce) {
    Fixture fixture;
    // The port is saved before the server goes away so the hook can bring it back at the address
    // the provider already uses.
    const auto port = fixture.server->port();
    fixture.server.reset();  // the server is down: connections are refused
    // The hook plays the part of starting Ollama: after it runs, the retried request finds a
    // listening server.
    fixture.runtime->onEnsure = [&] {
        fixture.server.emplace(port);
        fixture.server->setModels({{.name = "qwen3:8b"}});
    };
    const auto models = fixture.provider->listModels();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].name, "qwen3:8b");
    // One start and one retry were enough.
    EXPECT_EQ(fixture.runtime->ensureCalls, 1);
}

TEST(OllamaProvider, RefusedAgainAfterEnsureRunningIsFinal) {
    Fixture fixture;
    fixture.server.reset();
    // No hook is set, so the server stays down, and the retry after the single start fails as
    // well.
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->listModels(); }), AIFailure::provider(unavailable));
    EXPECT_EQ(fixture.runtime->ensureCalls, 1);  // one start, one retry, no second start
}

TEST(OllamaProvider, LostConnectionIsRetriedAfterEnsureRunning) {
    Fixture fixture;
    // Counts /api/tags requests. The first one has its connection closed before any reply is sent.
    std::atomic<int> calls = 0;
    fixture.server->http().on("GET", "/api/tags", [&](const RecordedRequest&) {
        if (calls++ == 0) {
            Reply reply;
            reply.fault = Reply::Fault::closeBeforeReply;
            return reply;
        }
        return Reply::json(200, R"({"models":[{"name":"qwen3:8b","details":{"parameter_size":"8.2B","quantization_level":"Q4_K_M"}}]})");
    });
    const auto models = fixture.provider->listModels();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].name, "qwen3:8b");
    EXPECT_EQ(fixture.runtime->ensureCalls, 1);
    // The dropped request and its retry.
    EXPECT_EQ(calls, 2);
}

// Each runtime error kind has its own text, and listModels, generate and model all report it the
// same way.
TEST(OllamaProvider, RuntimeFailuresBecomeTheirTexts) {
    const struct {
        OllamaServerRuntimeError::Kind kind;
        const char* text;
    } cases[] = {
        {OllamaServerRuntimeError::Kind::notInstalled, "Ollama is not installed. Install Ollama, then try again"},
        {OllamaServerRuntimeError::Kind::launchFailed, "Kestu found Ollama but could not start it. Try opening Ollama manually"},
        {OllamaServerRuntimeError::Kind::startupTimedOut, "Ollama did not become ready in time. Try opening Ollama manually"},
        {OllamaServerRuntimeError::Kind::remoteServerUnavailable, "The configured Ollama server is unavailable"},
    };
    for (const auto& testCase : cases) {
        Fixture fixture;
        // Closing the server makes the connection fail, so the provider calls ensureRunning, whose
        // hook throws the case's error.
        fixture.server->http().close();
        fixture.runtime->onEnsure = [kind = testCase.kind] { throw OllamaServerRuntimeError(kind); };
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->listModels(); }), AIFailure::provider(testCase.text));
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->generate(fixture.request()); }), AIFailure::provider(testCase.text));
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.provider->model(AIModelID("qwen3:8b")); }), AIFailure::provider(testCase.text));
    }
}

TEST(OllamaProvider, ReleaseResourcesUnloadsUsedModelsAndKeepsFailedOnes) {
    Fixture fixture;
    // Nothing has been generated yet, so nothing is unloaded.
    fixture.provider->releaseResources({});
    EXPECT_TRUE(fixture.server->unloadRequests().empty());  // nothing used yet

    fixture.provider->generate(fixture.request("qwen3:8b"));
    fixture.provider->generate(fixture.request("gemma3:4b"));
    fixture.provider->generate(fixture.request("qwen3:8b"));
    fixture.provider->listModels();
    fixture.provider->model(AIModelID("gemma3:4b"));
    // Listing and describing add nothing. Three generations over two models leave two ids, once
    // each, in sorted order.
    EXPECT_EQ(fixture.provider->usedModelIDs(), (std::vector<std::string>{"gemma3:4b", "qwen3:8b"}));

    // The server forgets gemma: its unload fails and it stays recorded for the next release.
    fixture.server->setModels({{.name = "qwen3:8b"}});
    fixture.provider->releaseResources({});
    const auto unloads = fixture.server->unloadRequests();
    // One unload request per used model, including the one the server no longer knows.
    ASSERT_EQ(unloads.size(), 2u);
    const JSONValue unload = JSONValue::parse(unloads[0].body);
    // An unload is a chat request with keep_alive 0 and no messages, without options, think or
    // format.
    EXPECT_EQ(unload["keep_alive"], JSONValue(0));
    EXPECT_EQ(unload["messages"], JSONValue(JSONValue::Array{}));
    EXPECT_FALSE(unload.asObject()->contains("options"));
    EXPECT_FALSE(unload.asObject()->contains("think"));
    EXPECT_FALSE(unload.asObject()->contains("format"));
    // The model that unloaded is forgotten, while the one whose unload failed stays recorded.
    EXPECT_EQ(fixture.provider->usedModelIDs(), (std::vector<std::string>{"gemma3:4b"}));
    // Releasing resources never starts the server.
    EXPECT_EQ(fixture.runtime->ensureCalls, 0);
}

TEST(OllamaProvider, ReleaseResourcesStopsWhenAskedAndNeverStartsTheServer) {
    Fixture fixture;
    fixture.provider->generate(fixture.request("qwen3:8b"));
    fixture.provider->generate(fixture.request("gemma3:4b"));
    std::stop_source stopped;
    // The stop is requested before the call, so no unload is even attempted and both models stay
    // recorded.
    stopped.request_stop();
    fixture.provider->releaseResources(stopped.get_token());
    EXPECT_TRUE(fixture.server->unloadRequests().empty());
    EXPECT_EQ(fixture.provider->usedModelIDs().size(), 2u);

    // With the server closed, every unload fails and both models stay recorded. The server is
    // still not started.
    fixture.server->http().close();
    fixture.provider->releaseResources({});
    EXPECT_EQ(fixture.runtime->ensureCalls, 0);
    EXPECT_EQ(fixture.provider->usedModelIDs().size(), 2u);
}

TEST(OllamaProvider, SummaryEndToEndThroughTheRegistry) {
    Fixture fixture;
    fixture.server->setModels({{.name = "llama3.2:3b", .modelInfoJSON = R"({"llama.context_length":131072})"}});
    fixture.server->setResponder([](const std::string&) {
        return std::string(R"({"overview":"Budget agreed.","key_points":["Costs"],"decisions":["Approve"],)"
                           R"("action_items":[{"task":"Send minutes","assignee":"Ann","due_date":"Friday"}]})");
    });
    // A registry holding only this provider, so the "ollama" provider id resolves to it.
    auto registry = std::make_shared<AIProviderRegistry>(std::vector<std::shared_ptr<AIProvider>>{
        std::make_shared<OllamaProvider>(fixture.baseURL, fixture.runtime, OllamaProviderTimeouts{10s, 10s})});
    // The clock returns a fixed date.
    DiscussionSummaryService service(registry, [] { return Date(5); });

    Transcript transcript;
    TranscriptTurn turn;
    turn.speakerID = SpeakerID{1};
    // Two words from speaker 1 within the first two seconds, which make up one transcript line.
    turn.words = {AttributedWord{TimedWord{"We", 0, 1}, {}}, AttributedWord{TimedWord{"agree.", 1, 2}, {}}};
    transcript.turns = {turn};
    // Speaker 1 is named Ann, so the transcript line and the action item both show the name.
    const auto summary = service.generateSummary(transcript, {{SpeakerID{1}, "Ann"}}, AIProviderID("ollama"),
                                                 AIModelID("llama3.2:3b"));
    EXPECT_EQ(summary.overview, "Budget agreed.");
    ASSERT_EQ(summary.actionItems.size(), 1u);
    EXPECT_EQ(summary.actionItems[0].assignee, "Ann");

    const JSONValue sent = JSONValue::parse(fixture.server->chatRequests().at(0).body);
    // The model reports 131072 tokens, yet the summary service asks for 16384.
    EXPECT_EQ(sent["options"]["num_ctx"], JSONValue(16384));
    const std::string* user = sent["messages"].asArray()->at(1)["content"].asString();
    ASSERT_TRUE(user);
    // The user message holds the transcript after a blank line, as a start time, the speaker's
    // name and the words joined by spaces.
    EXPECT_NE(user->find("\n\n[00:00] Ann: We agree."), std::string::npos);
}

// Small contexts against the server: a transcript that fits one chunk takes one request whatever
// the context above 2048 tokens; a transcript of several chunks is refused before any chat request
// when its chunk budget cannot hold a consolidation group of two briefs, and a larger context
// finishes within the requests its budget implies (every consolidation group merging as many
// briefs as fit).
TEST(OllamaProvider, SmallContextsAreRefusedOrFinishWithinTheirRequestCount) {
    // Two hours of talk: one turn every five seconds.
    Transcript twoHours;
    const std::string words = "we should look at the numbers again before the review and agree who sends them out";
    // 1440 turns at 5-second intervals cover 7200 seconds, with speakers 1, 2 and 3 in rotation.
    for (int i = 0; i < 1440; ++i) {
        TranscriptTurn turn;
        turn.id = UUID::random();
        turn.speakerID = SpeakerID{i % 3 + 1};
        // The leading index keeps every line distinct, and each turn lasts 4 of its 5 seconds.
        turn.words = {AttributedWord{TimedWord{std::to_string(i) + " " + words, 5.0 * i, 5.0 * i + 4}, {}}};
        twoHours.turns.push_back(turn);
    }
    // One line of 103 characters: a single chunk from a context of 2083 tokens up (the budget at
    // 2049 tokens is 3 characters, so no transcript fits one chunk there).
    Transcript oneLine;
    // The first turn alone, as a transcript short enough to be a single chunk.
    oneLine.turns = {twoHours.turns.front()};
    SummaryPayload brief;
    // An 1100-character overview makes the brief large enough that consolidation groups stay
    // small.
    brief.overview = std::string(1100, 'o');
    brief.keyPoints = {"Numbers reviewed"};
    const std::string briefText = brief.encode();
    // Guards the brief size that the refused and accepted contexts in the table depend on.
    ASSERT_LT(briefText.size(), 1536u);

    const struct {
        const char* name;
        const Transcript* transcript;
        std::int64_t context;
        bool refused;
    } cases[] = {
        {"one line", &oneLine, 2049, true},     {"one line", &oneLine, 3000, false},     {"one line", &oneLine, 3072, false},
        {"one line", &oneLine, 4096, false},    {"two hours", &twoHours, 2049, true}, {"two hours", &twoHours, 2560, true},
        {"two hours", &twoHours, 3000, true}, {"two hours", &twoHours, 3072, true}, {"two hours", &twoHours, 3073, false},
        {"two hours", &twoHours, 4096, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SCOPED_TRACE(testCase.context);
        const auto lines = summaryTranscriptLines(testCase.transcript->turns, {});
        Fixture fixture;
        fixture.server->setModels({{.name = "llama2:7b",
                                    .modelInfoJSON = "{\"llama.context_length\":" + std::to_string(testCase.context) + "}"}});
        std::atomic<int> answered = 0;
        // After 400 answers the reply is not JSON, which fails a run that would otherwise go on.
        fixture.server->setResponder([&](const std::string&) {
            // Ends a run that would otherwise go on for thousands of requests.
            return ++answered > 400 ? std::string("enough") : briefText;
        });
        auto registry = std::make_shared<AIProviderRegistry>(std::vector<std::shared_ptr<AIProvider>>{
            std::make_shared<OllamaProvider>(fixture.baseURL, fixture.runtime, OllamaProviderTimeouts{10s, 10s})});
        DiscussionSummaryService service(registry, [] { return Date(5); });
        const auto summarize = [&] {
            service.generateSummary(*testCase.transcript, {}, AIProviderID("ollama"), AIModelID("llama2:7b"));
        };
        if (testCase.refused) {
            // A refused case fails as invalidResponse before any chat request is sent.
            EXPECT_EQ(failureOf<AIFailure>(summarize), AIFailure::invalidResponse());
            EXPECT_EQ(fixture.server->chatRequests().size(), 0u);
            continue;
        }
        EXPECT_NO_THROW(summarize());
        // Three characters per token above a 2048-token reserve: a context of 4096 gives 6144
        // characters.
        const std::int64_t budget = (testCase.context - 2048) * 3;
        // Briefs joined by one-character separators: k briefs need k·size + k − 1 characters, so k
        // fits when k ≤ (budget + 1) / (size + 1).
        const auto perGroup = static_cast<std::size_t>((budget + 1) / static_cast<std::int64_t>(briefText.size() + 1));
        // One chat request per chunk of the transcript lines that fits the budget with "\n\n"
        // between lines.
        std::size_t expected = chunkSummaryTexts(lines, budget, "\n\n").size();
        // Each round merges groups of perGroup briefs into one brief per group, a request each,
        // until a single brief is left. For 10 chunks and groups of 3 that is 10 + 4 + 2 + 1 = 17
        // requests.
        for (std::size_t briefs = expected; briefs > 1;) {
            briefs = (briefs + perGroup - 1) / perGroup;
            expected += briefs;
        }
        if (testCase.transcript == &oneLine) {
            // A single chunk needs no consolidation, so one request is expected.
            EXPECT_EQ(expected, 1u);
        }
        EXPECT_EQ(fixture.server->chatRequests().size(), expected);
    }
}
