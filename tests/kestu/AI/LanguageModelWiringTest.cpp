/*
 * Checks that both language-model wirings built by makeLanguageModelServices expose the same
 * Ollama catalogue and produce the same summary when run against one fake Ollama server. A single
 * loop runs each wiring in turn against the same server and runtime, clearing the recorded
 * requests between runs so that request counts belong to one wiring only. The responder briefFor
 * answers in the key style each wiring expects, so both decode the same brief. The assertions pin
 * down where the wirings differ: whether a resource releaser exists, whether the context window is
 * read, the failure for an unknown provider, streaming, and the num_ctx sent.
 */
#include "kestu/AI/LanguageModelWiring.h"

#include "AITestSupport.h"

#include "kestu/Model/AIFailure.h"
#include "platform/ollama/testing/FakeOllamaServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kestu;
using nlohmann::json;
using platform::ollama::testing::FakeOllamaServer;

namespace {

// Each wiring asks for the brief in its own structure: the chunked service in snake_case over a
// whole reply, the language-model interface in camelCase over a stream.
std::string briefFor(const std::string& requestBody) {
    const json body = json::parse(requestBody);
    // The stream flag alone picks the key style. A body without "stream" counts as non-streaming
    // and gets the snake_case reply.
    if (body.value("stream", false)) {
        return R"({"overview":"Budget agreed.","keyPoints":["Budget"],"decisions":["Ship"],"actionItems":[{"task":"Send notes","assignee":"Sam"}]})";
    }
    return R"({"overview":"Budget agreed.","key_points":["Budget"],"decisions":["Ship"],"action_items":[{"task":"Send notes","assignee":"Sam","due_date":null}]})";
}

// One turn from speaker 1 whose single span runs from 0 to 2 seconds, enough to need exactly one
// chat request.
Transcript meeting() {
    Transcript transcript;
    TranscriptTurn turn;
    turn.id = UUID::random();
    turn.speakerID = SpeakerID{1};
    turn.words.push_back(AttributedWord{TimedWord{"We agreed on the budget.", 0, 2}, {}});
    transcript.turns.push_back(turn);
    return transcript;
}

TEST(LanguageModelWiring, BothWiringsServeTheCatalogueAndSummariesOnOneServer) {
    FakeOllamaServer server;
    server.setModels({{.name = "llama3.2:3b", .parameterSize = "3.2B", .quantizationLevel = "Q4_K_M",
                       .modelInfoJSON = R"({"llama.context_length":131072})"}});
    server.setResponder(briefFor);
    // The runtime is made once, outside the loop, so both wirings share it and the server.
    const auto runtime = OllamaServerRuntime::live(server.baseURL());
    const AIProviderID ollama("ollama");
    const AIModelID llama("llama3.2:3b");

    for (const auto wiring : {LanguageModelWiring::ollamaRegistry, LanguageModelWiring::foundationModels}) {
        const bool registryWiring = wiring == LanguageModelWiring::ollamaRegistry;
        SCOPED_TRACE(registryWiring ? "ollamaRegistry" : "foundationModels");
        // Without this the chat and unload counts below would include the previous wiring's
        // requests.
        server.http().clearRequests();
        const LanguageModelServices services =
            makeLanguageModelServices(wiring, runtime, server.baseURL(), [] { return Date(1'700'000'000); });
        ASSERT_TRUE(services.registry && services.summaryGenerator);
        // Only the registry wiring gets a resource releaser, which is why the unload check at the
        // end is conditional.
        EXPECT_EQ(services.resourceReleaser != nullptr, registryWiring);

        // On Linux only Ollama is offered, by either wiring.
        EXPECT_EQ(services.registry->providerDescriptors(), std::vector<AIProviderDescriptor>{ollamaProviderDescriptor()});
        const auto models = services.registry->models(ollama);
        ASSERT_EQ(models.size(), 1u);
        EXPECT_EQ(models[0].id, llama);
        // The details join the parameter size and the quantization level with a middle dot.
        EXPECT_EQ(models[0].details, "3.2B \u00B7 Q4_K_M");
        const auto model = services.registry->model(ollama, llama);
        EXPECT_EQ(model.details, "3.2B \u00B7 Q4_K_M");
        // Only the provider reads the model's context window; the interface sizes chunks itself.
        EXPECT_EQ(model.contextWindowTokens, registryWiring ? std::optional<std::int64_t>(131072) : std::nullopt);
        const AIProviderID apple("apple");
        EXPECT_EQ(kestu::testing::failureOf<AIFailure>([&] { services.registry->models(apple); }),
                  registryWiring ? AIFailure::providerUnavailable(apple)
                                 : AIFailure::provider("The Apple system model is not supported on this Mac"));

        const DiscussionSummary summary = services.summaryGenerator->generateSummary(meeting(), {}, ollama, llama);
        EXPECT_EQ(summary.overview, "Budget agreed.");
        EXPECT_EQ(summary.keyPoints, std::vector<std::string>{"Budget"});
        EXPECT_EQ(summary.decisions, std::vector<std::string>{"Ship"});
        ASSERT_EQ(summary.actionItems.size(), 1u);
        EXPECT_EQ(summary.actionItems[0].assignee, "Sam");
        EXPECT_EQ(summary.modelID, "llama3.2:3b");

        const auto chats = server.chatRequests();
        ASSERT_EQ(chats.size(), 1u);
        const json body = json::parse(chats[0].body);
        EXPECT_EQ(body["stream"], !registryWiring);
        // The registry wiring asks for 16384 tokens and the interface wiring for 8192. The model's
        // own 131072-token window is never sent.
        EXPECT_EQ(body["options"]["num_ctx"], registryWiring ? 16384 : 8192);
        EXPECT_EQ(chats[0].header("User-Agent"), "Kestu/1.0");

        if (services.resourceReleaser) {
            services.resourceReleaser->releaseResources({});
            // Exactly one unload, because the summary used exactly one model.
            EXPECT_EQ(server.unloadRequests().size(), 1u);
        }
    }
}

}  // namespace
