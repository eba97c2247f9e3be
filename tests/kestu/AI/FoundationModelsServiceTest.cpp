/*
 * Tests FoundationModelsService against a fake Ollama HTTP server, a fake server runtime and a
 * scripted on-device language model. Fixture creates all three and hands them to the service with
 * an optional availability override and a fixed clock. Summaries for the `ollama` provider go out
 * as chat requests whose JSON bodies the server records. Summaries for the `apple` provider go
 * through the scripted model as session transcripts. Both paths use one-chunk, segment and
 * consolidation instructions, and the remaining tests cover model lookup and caching, failure
 * mapping, catalogue order and which providers are offered.
 */
#include "kestu/AI/FoundationModelsService.h"
#include "kestu/AI/OllamaProvider.h"

#include "AITestSupport.h"
#include "kestu/Model/CancellationError.h"
#include "kestu/Model/MeetingFailure.h"
#include "platform/languagemodel/LanguageModelSession.h"
#include "platform/languagemodel/testing/ScriptedLanguageModel.h"
#include "platform/ollama/testing/FakeOllamaServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kestu;
using namespace std::chrono_literals;
using kestu::testing::FakeServerRuntime;
using kestu::testing::failureOf;
using nlohmann::json;
using platform::languagemodel::LanguageModelError;
using platform::languagemodel::LanguageModelExecutorGenerationRequest;
using SessionTranscript = platform::languagemodel::Transcript;
using platform::languagemodel::testing::ScriptedLanguageModel;
using platform::ollama::testing::FakeModel;
using platform::ollama::testing::FakeOllamaServer;
using Availability = FoundationModelsService::Availability;
using Reason = Availability::UnavailableReason;

namespace {

const AIProviderID apple("apple");
const AIProviderID ollama("ollama");
const AIModelID systemDefault("system-default");
const AIModelID qwen("qwen3:8b");
// Both back ends answer with this camelCase reply, whose padded overview and blank key point and
// assignee let the tests see that the final summary is normalised.
const std::string smallBrief = R"({"overview":" Brief ","keyPoints":["k"," "],"decisions":[],"actionItems":[{"task":"Send notes","assignee":" "}]})";

// One turn of speaker 1 at 0 s whose line ("[00:00] Speaker 1: " + text) has exactly `length`
// characters.
TranscriptTurn turnWithLineLength(size_t length, char fill) {
    TranscriptTurn turn;
    turn.id = UUID::random();
    turn.speakerID = SpeakerID{1};
    // `length` must be at least 19, the length of the line prefix.
    turn.words.push_back(AttributedWord{TimedWord{std::string(length - 19, fill), 0, 1}, {}});
    return turn;
}

Transcript transcriptOf(size_t lines, size_t lineLength) {
    Transcript transcript;
    for (size_t i = 0; i < lines; ++i) transcript.turns.push_back(turnWithLineLength(lineLength, char('a' + i % 26)));
    return transcript;
}

// A brief whose text, as the service writes it again, has exactly `length` characters.
std::string briefOfLength(std::size_t length) {
    // The encoded empty payload is the fixed overhead; `length` must be at least that, and the
    // overview fills the rest.
    const std::size_t overhead = FoundationModelsService::encodedBrief(SummaryPayload{}).size();
    SummaryPayload payload;
    payload.overview = std::string(length - overhead, 'o');
    return FoundationModelsService::encodedBrief(payload);
}

// Owns the fake server and keeps shared handles to the runtime and the scripted model, so a test
// can change their behaviour after the service is built.
struct Fixture {
    FakeOllamaServer server;
    std::shared_ptr<FakeServerRuntime> runtime = std::make_shared<FakeServerRuntime>();
    std::shared_ptr<ScriptedLanguageModel> systemModel = std::make_shared<ScriptedLanguageModel>();
    std::unique_ptr<FoundationModelsService> service;

    // By default the server offers qwen3:8b with completion and thinking capabilities, and the
    // system model's availability comes from the scripted model unless an override is given.
    explicit Fixture(std::vector<FakeModel> models = {{.name = "qwen3:8b", .capabilities = {"completion", "thinking"}}},
                     std::optional<Availability> availabilityOverride = std::nullopt) {
        server.setModels(std::move(models));
        server.setResponder([](const std::string&) { return smallBrief; });
        systemModel->setResponder([](const auto&) { return ScriptedLanguageModel::Reply{smallBrief}; });
        auto client = std::make_shared<const platform::ollama::Client>(
            platform::ollama::ClientConfiguration{server.baseURL(), "Kestu/1.0", 10s, 10s});
        service = std::make_unique<FoundationModelsService>(client, runtime, systemModel, availabilityOverride,
                                                            [] { return Date(1'700'000'000); });
    }

    std::vector<json> chatBodies() const {
        std::vector<json> bodies;
        // Each recorded /api/chat request body is parsed so tests can compare fields as JSON.
        for (const auto& request : server.chatRequests()) bodies.push_back(json::parse(request.body));
        return bodies;
    }
};

// The instruction line of a prompt text.
std::string instructionOf(const std::string& prompt) { return prompt.substr(0, prompt.find("\n\n")); }

// Entry 0 of a session transcript holds the instructions and entry 1 the prompt, whose first text
// segment is the prompt text; std::get throws if an entry is of another kind.
std::string promptOf(const LanguageModelExecutorGenerationRequest& request) {
    const auto& prompt = std::get<SessionTranscript::Prompt>(request.transcript.entries.at(1));
    return std::get<SessionTranscript::TextSegment>(prompt.segments.at(0)).content;
}

// Instruction texts, compared against the first paragraph of each prompt.
const std::string one = FoundationModelsService::oneChunkInstruction;
const std::string segment = FoundationModelsService::segmentInstruction;
const std::string consolidation = FoundationModelsService::consolidationInstruction;

TEST(FoundationModelsService, OllamaRequestsPerTranscriptSize) {
    const struct {
        size_t lines, lineLength;
        std::vector<std::string> instructions;
        std::vector<int> responseTokens;
    } cases[] = {
        {1, 100, {one}, {1024}},
        {2, 9983, {one}, {1024}},  // 9983 + 2 + 9983 = 19968: one chunk exactly
        {3, 12000, {segment, segment, segment, consolidation}, {512, 512, 512, 1024}},
    };
    // Two 12000-character lines with their separator would take 24002 characters, more than the
    // 19968-character Ollama chunk, so three lines become three segments and a consolidation.
    // Segment requests ask for at most 512 tokens; one-chunk and consolidation requests ask for
    // 1024.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        Fixture fixture;
        const Transcript transcript = transcriptOf(c.lines, c.lineLength);
        const DiscussionSummary summary = fixture.service->generateSummary(transcript, {}, ollama, qwen);
        EXPECT_EQ(summary.overview, "Brief");
        EXPECT_EQ(summary.providerID, "ollama");
        EXPECT_EQ(summary.modelID, "qwen3:8b");

        const auto bodies = fixture.chatBodies();
        ASSERT_EQ(bodies.size(), c.instructions.size());
        for (size_t i = 0; i < bodies.size(); ++i) {
            const json& body = bodies[i];
            const std::string prompt = body["messages"][1]["content"];
            EXPECT_EQ(instructionOf(prompt), c.instructions[i]);
            // The context the chunk was sized for; thinking off, so it cannot eat the reply.
            EXPECT_EQ(body["options"], (json{{"num_ctx", 8192}, {"num_predict", c.responseTokens[i]}, {"temperature", 0.2}}));
            EXPECT_EQ(body["think"], false);
            EXPECT_EQ(body["keep_alive"], "2m");
            EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", FoundationModelsService::instructions}}));
            // The JSON schema sent as `format` requires the four camelCase keys.
            EXPECT_EQ(body["format"]["required"], (json{"overview", "keyPoints", "decisions", "actionItems"}));
        }
        if (c.lines == 3) {
            // The final request consolidates the three briefs, one per line.
            const std::string brief = FoundationModelsService::encodedBrief(*SummaryPayload::decode(
                R"({"overview":" Brief ","key_points":["k"," "],"decisions":[],"action_items":[{"task":"Send notes","assignee":" "}]})"));
            EXPECT_EQ(bodies[3]["messages"][1]["content"], consolidation + "\n\n" + brief + "\n" + brief + "\n" + brief);
        }
    }
}

TEST(FoundationModelsService, TheSystemModelGetsTheSameRequestsThroughItsSession) {
    // No Ollama models and an explicit available override leave only the system model in play.
    Fixture fixture({}, Availability::available());
    // Two 5000-character lines take 10002 characters, over the 7680-character chunk, so each of
    // the three lines is its own segment.
    const DiscussionSummary summary = fixture.service->generateSummary(transcriptOf(3, 5000), {}, apple, systemDefault);

    // Normalised as by the chunked service.
    EXPECT_EQ(summary.overview, "Brief");
    EXPECT_EQ(summary.keyPoints, std::vector<std::string>{"k"});
    ASSERT_EQ(summary.actionItems.size(), 1u);
    EXPECT_EQ(summary.actionItems[0].task, "Send notes");
    EXPECT_FALSE(summary.actionItems[0].assignee);
    EXPECT_EQ(summary.generatedAt, Date(1'700'000'000));
    EXPECT_EQ(summary.providerID, "apple");
    EXPECT_EQ(summary.modelID, "system-default");

    const auto requests = fixture.systemModel->requests();
    ASSERT_EQ(requests.size(), 4u);  // chunks of 7680: one line each, then one consolidation
    const std::vector<std::string> instructions = {segment, segment, segment, consolidation};
    const std::vector<std::int64_t> tokens = {512, 512, 512, 1024};
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        // Entry 0 carries the same instructions text that Ollama receives as its system message.
        const auto& entry = std::get<SessionTranscript::Instructions>(request.transcript.entries.at(0));
        EXPECT_EQ(std::get<SessionTranscript::TextSegment>(entry.segments.at(0)).content, FoundationModelsService::instructions);
        EXPECT_EQ(instructionOf(promptOf(request)), instructions[i]);
        EXPECT_EQ(request.generationOptions.maximumResponseTokens, tokens[i]);
        EXPECT_EQ(request.generationOptions.temperature, 0.2);
        EXPECT_FALSE(request.generationOptions.samplingMode);
        EXPECT_EQ(request.schema->name(), "SummaryPayload");
        EXPECT_TRUE(request.enabledToolDefinitions.empty());
    }
}

TEST(FoundationModelsService, BriefsMustStayUnderHalfAChunk) {
    const struct {
        AIProviderID provider;
        AIModelID model;
        size_t lineLength;  // two lines that do not fit one chunk
        size_t briefLength;
        bool fits;
    } cases[] = {
        {apple, systemDefault, 5000, 3839, true},
        {apple, systemDefault, 5000, 3840, false},
        {ollama, qwen, 12000, 9983, true},
        {ollama, qwen, 12000, 9984, false},
    };
    // Two briefs are joined by one newline, so a brief fits only when twice its length plus one
    // stays within the chunk. For the system model 3839 × 2 + 1 = 7679 fits 7680, while 3840 gives
    // 7681. For Ollama 9983 × 2 + 1 = 19967 fits 19968, while 9984 gives 19969.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.briefLength);
        Fixture fixture;
        const std::string brief = briefOfLength(c.briefLength);
        fixture.server.setResponder([&](const std::string&) { return brief; });
        fixture.systemModel->setResponder([&](const auto&) { return ScriptedLanguageModel::Reply{brief}; });
        const auto summarize = [&] { fixture.service->generateSummary(transcriptOf(2, c.lineLength), {}, c.provider, c.model); };
        if (c.fits) {
            EXPECT_NO_THROW(summarize());
        } else {
            EXPECT_EQ(failureOf<AIFailure>(summarize), AIFailure::invalidResponse());
        }
        const size_t requests =
            c.provider == apple ? fixture.systemModel->requests().size() : fixture.server.chatRequests().size();
        // An oversized brief fails as soon as the first segment's reply arrives, so the second
        // segment is never requested; a fitting one gives two segments and a consolidation.
        EXPECT_EQ(requests, c.fits ? 3u : 1u);
    }
}

TEST(FoundationModelsService, FailsBeforeAskingWhenThereIsNoSpeech) {
    Fixture fixture({{.name = "qwen3:8b"}}, Availability::available());
    Transcript silent;
    // A 25-character line of spaces leaves six blank characters of text, which counts as no
    // speech.
    silent.turns.push_back(turnWithLineLength(25, ' '));
    for (const auto& provider : {apple, ollama}) {
        const auto failure = failureOf<MeetingFailure>(
            [&] { fixture.service->generateSummary(silent, {}, provider, provider == apple ? systemDefault : qwen); });
        EXPECT_EQ(failure, MeetingFailure::summary("The transcript does not contain any speech"));
    }
    EXPECT_TRUE(fixture.server.chatRequests().empty());
    EXPECT_TRUE(fixture.systemModel->requests().empty());
}

TEST(FoundationModelsService, ModelFailuresBecomeProviderFailures) {
    const struct {
        const char* name;
        ScriptedLanguageModel::Reply reply;
        const char* text;
    } cases[] = {
        {"a model's error", ScriptedLanguageModel::Reply::failing(std::make_exception_ptr(
                                LanguageModelError::rateLimited(std::nullopt, "Too many requests"))),
         "Too many requests"},
        {"a reply that is not the structure", {"Here is your summary!"},
         "The model's reply does not match the requested structure."},
        {"a reply without a required key", {R"({"overview":"x","keyPoints":[],"decisions":[]})"},
         "The model's reply does not match the requested structure."},
    };
    // On the system model, a model error, a reply that is not JSON of the structure and a reply
    // missing a required key all become provider failures with text. DiscussionSummaryService
    // reports unreadable replies as invalidResponse instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture({}, Availability::available());
        fixture.systemModel->enqueue(c.reply);
        const auto failure =
            failureOf<AIFailure>([&] { fixture.service->generateSummary(transcriptOf(1, 50), {}, apple, systemDefault); });
        EXPECT_EQ(failure, AIFailure::provider(c.text));
    }

    Fixture fixture({}, Availability::available());
    fixture.systemModel->enqueue(ScriptedLanguageModel::Reply::failing(
        std::make_exception_ptr(platform::languagemodel::CancellationError())));
    // The platform's CancellationError is thrown again as kestu's CancellationError instead of
    // becoming an AIFailure.
    EXPECT_THROW(fixture.service->generateSummary(transcriptOf(1, 50), {}, apple, systemDefault), CancellationError);

    Fixture server;
    // A 500 status with an error body from /api/chat gives a provider failure whose text ends with
    // the server's error message.
    server.server.http().on("POST", "/api/chat", [](const auto&) {
        return platform::ollama::testing::Reply::json(500, R"({"error":"model runner has unexpectedly stopped"})");
    });
    EXPECT_EQ(failureOf<AIFailure>([&] { server.service->generateSummary(transcriptOf(1, 50), {}, ollama, qwen); }),
              AIFailure::provider("Ollama could not complete the request. model runner has unexpectedly stopped"));
}

TEST(FoundationModelsService, OllamaLookUpFailures) {
    Fixture fixture({{.name = "qwen3:8b"},
                     {.name = "nomic-embed-text:latest", .capabilities = {"embedding"}},
                     {.name = "broken:1b", .showFailureStatus = 500}});
    const std::pair<const char*, AIFailure> cases[] = {
        {"", AIFailure::modelUnavailable(AIModelID(""))},
        {"not a name", AIFailure::modelUnavailable(AIModelID("not a name"))},
        {"mistral:7b", AIFailure::provider("Ollama model 'mistral:7b' is not installed.")},
        {"nomic-embed-text:latest", AIFailure::provider("Ollama model 'nomic-embed-text:latest' does not support text completion.")},
        {"broken:1b", AIFailure::provider("Ollama could not complete the request. could not read model 'broken:1b'")},
    };
    // Each id fails the same way from model() and from generateSummary. An empty or malformed name
    // is modelUnavailable. A name the server lacks, an embedding-only model and a failing
    // /api/show give provider text.
    for (const auto& [id, expected] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->model(ollama, AIModelID(id)); }), expected);
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->generateSummary(transcriptOf(1, 50), {}, ollama, AIModelID(id)); }),
                  expected);
    }
    // No failing lookup reaches /api/chat.
    EXPECT_TRUE(fixture.server.chatRequests().empty());
}

TEST(FoundationModelsService, ServerFailureCachedAndUncached) {
    Fixture fixture;
    // Not yet resolved: the runtime's failure is mapped to the provider's text.
    fixture.runtime->onEnsure = [] { throw OllamaServerRuntimeError(OllamaServerRuntimeError::Kind::notInstalled); };
    const AIFailure notInstalled = AIFailure::provider("Ollama is not installed. Install Ollama, then try again");
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->model(ollama, qwen); }), notInstalled);
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->models(ollama); }), notInstalled);
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->generateSummary(transcriptOf(1, 50), {}, ollama, qwen); }),
              notInstalled);
    fixture.runtime->onEnsure = [] { throw CancellationError(); };
    // Cancellation from the runtime passes through without mapping.
    EXPECT_THROW(fixture.service->model(ollama, qwen), CancellationError);

    // Resolved once: served from the cache, and the runtime's own failure reaches the caller.
    fixture.runtime->onEnsure = nullptr;
    EXPECT_EQ(fixture.service->model(ollama, qwen).id, qwen);
    // The second model() call sends no /api/show request, so the first description was cached.
    const auto shows = fixture.server.http().requestCount("/api/show");
    EXPECT_EQ(fixture.service->model(ollama, qwen).id, qwen);
    EXPECT_EQ(fixture.server.http().requestCount("/api/show"), shows);
    // ensure still runs on each call for a cached model, and from then on its error arrives as
    // OllamaServerRuntimeError instead of provider text.
    fixture.runtime->onEnsure = [] { throw OllamaServerRuntimeError(OllamaServerRuntimeError::Kind::launchFailed); };
    EXPECT_EQ(failureOf<OllamaServerRuntimeError>([&] { fixture.service->model(ollama, qwen); }),
              OllamaServerRuntimeError(OllamaServerRuntimeError::Kind::launchFailed));
}

TEST(FoundationModelsService, ARefreshDropsAVanishedModel) {
    Fixture fixture({{.name = "qwen3:8b"}, {.name = "gemma3:4b"}});
    EXPECT_EQ(fixture.service->models(ollama).size(), 2u);
    fixture.server.setModels({{.name = "qwen3:8b"}});
    // Still cached: described without asking the server.
    EXPECT_EQ(fixture.service->model(ollama, AIModelID("gemma3:4b")).id, AIModelID("gemma3:4b"));

    // models() refreshes the cache from the server's list, so the vanished gemma3:4b then fails as
    // not installed.
    EXPECT_EQ(fixture.service->models(ollama).size(), 1u);
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->model(ollama, AIModelID("gemma3:4b")); }),
              AIFailure::provider("Ollama model 'gemma3:4b' is not installed."));

    // A failed refresh keeps what the cache held.
    fixture.server.http().on("GET", "/api/tags", [](const auto&) {
        return platform::ollama::testing::Reply::json(500, R"({"error":"disk full"})");
    });
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->models(ollama); }),
              AIFailure::provider("Ollama could not complete the request. disk full"));
    EXPECT_EQ(fixture.service->model(ollama, qwen).id, qwen);
}

TEST(FoundationModelsService, OllamaModelsAreSortedWithTheirDetails) {
    Fixture fixture({{.name = "llama3.2:latest", .parameterSize = "3.2B"},
                     {.name = "Gemma3:4b", .parameterSize = "8.0B", .quantizationLevel = "Q4_K_M"},
                     {.name = "all-minilm:latest", .capabilities = {"embedding"}},
                     {.name = "llama3.10:latest", .parameterSize = "", .quantizationLevel = "F16"}});
    // Embedding-only models are left out, and llama3.2 precedes llama3.10, so the order is not
    // plain character order. The detail joins parameter size and quantization with a middle dot,
    // even when the size is empty.
    EXPECT_EQ(fixture.service->models(ollama),
              (std::vector<AIModelDescriptor>{
                  {AIModelID("Gemma3:4b"), "Gemma3:4b", "8.0B \u00B7 Q4_K_M", std::nullopt},
                  {AIModelID("llama3.2:latest"), "llama3.2:latest", "3.2B \u00B7 Q4_K_M", std::nullopt},
                  {AIModelID("llama3.10:latest"), "llama3.10:latest", " \u00B7 F16", std::nullopt},
              }));
    // With no installed models the list is empty rather than a failure.
    Fixture empty(std::vector<FakeModel>{});
    EXPECT_TRUE(empty.service->models(ollama).empty());
}

TEST(FoundationModelsService, CatalogueFollowsTheSystemModelsAvailability) {
    const AIModelDescriptor systemModel{systemDefault, "System Model", "On-device Apple Intelligence", 4096};
    const struct {
        const char* name;
        Availability availability;
        std::vector<std::string> providers;
        const char* unavailableText;  // of models("apple") and of a summary; null when available
        bool describesSystemModel;
    } cases[] = {
        {"available", Availability::available(), {"apple", "ollama"}, nullptr, true},
        {"not eligible", Availability::unavailable(Reason::deviceNotEligible), {"ollama"},
         "The Apple system model is not supported on this Mac", false},
        {"switched off", Availability::unavailable(Reason::appleIntelligenceNotEnabled), {"apple", "ollama"},
         "Enable Apple Intelligence to use the system model", true},
        {"downloading", Availability::unavailable(Reason::modelNotReady), {"apple", "ollama"},
         "The Apple system model is not ready yet", true},
    };
    // Only deviceNotEligible drops the apple provider and leaves the system model undescribed. The
    // other unavailable reasons keep the provider listed and the model describable, but make
    // models(apple) and a summary fail with the reason's text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture({{.name = "qwen3:8b"}});
        fixture.systemModel->setAvailability(c.availability);
        std::vector<std::string> providers;
        for (const auto& descriptor : fixture.service->providerDescriptors()) providers.push_back(descriptor.id.rawValue);
        EXPECT_EQ(providers, c.providers);

        if (c.unavailableText) {
            EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->models(apple); }), AIFailure::provider(c.unavailableText));
            EXPECT_EQ(failureOf<AIFailure>(
                          [&] { fixture.service->generateSummary(transcriptOf(1, 50), {}, apple, systemDefault); }),
                      AIFailure::provider(c.unavailableText));
        } else {
            EXPECT_EQ(fixture.service->models(apple), std::vector<AIModelDescriptor>{systemModel});
        }
        if (c.describesSystemModel) {
            EXPECT_EQ(fixture.service->model(apple, systemDefault), systemModel);
        } else {
            EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->model(apple, systemDefault); }),
                      AIFailure::modelUnavailable(systemDefault));
        }
        // Another model id is never the system model, checked before the availability.
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->model(apple, qwen); }), AIFailure::modelUnavailable(qwen));
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->generateSummary(transcriptOf(1, 50), {}, apple, qwen); }),
                  AIFailure::modelUnavailable(qwen));
    }
}

TEST(FoundationModelsService, TheOverrideStandsInForTheSystemModelsAvailability) {
    Fixture fixture({}, Availability::unavailable(Reason::deviceNotEligible));  // the scripted model is available
    // The override's deviceNotEligible takes precedence over the scripted model's own
    // availability, so only the Ollama provider is offered.
    EXPECT_EQ(fixture.service->providerDescriptors(), std::vector<AIProviderDescriptor>{ollamaProviderDescriptor()});
}

TEST(FoundationModelsService, OnLinuxTheSystemModelIsNeverOffered) {
    FakeOllamaServer server;
    // Built without a system model, an override or a clock, the service offers only Ollama and
    // refuses apple summaries with the not-supported text.
    FoundationModelsService service(
        std::make_shared<const platform::ollama::Client>(platform::ollama::ClientConfiguration{server.baseURL(), "Kestu/1.0"}),
        std::make_shared<FakeServerRuntime>());
    EXPECT_EQ(service.providerDescriptors(), std::vector<AIProviderDescriptor>{ollamaProviderDescriptor()});
    EXPECT_EQ(failureOf<AIFailure>([&] { service.generateSummary(transcriptOf(1, 50), {}, apple, systemDefault); }),
              AIFailure::provider("The Apple system model is not supported on this Mac"));
}

TEST(FoundationModelsService, OtherProvidersAreUnavailable) {
    Fixture fixture;
    const AIProviderID openAI("openai");
    // An id such as openai is providerUnavailable from models(), model() and generateSummary
    // alike.
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->models(openAI); }), AIFailure::providerUnavailable(openAI));
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->model(openAI, qwen); }), AIFailure::providerUnavailable(openAI));
    EXPECT_EQ(failureOf<AIFailure>([&] { fixture.service->generateSummary(transcriptOf(1, 50), {}, openAI, qwen); }),
              AIFailure::providerUnavailable(openAI));
}

}  // namespace
