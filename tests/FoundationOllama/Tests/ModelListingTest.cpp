/*
 * Tests how models are found on a fake Ollama server. installedModels lists the server's models
 * and shows each one, keeping only those that complete text. installedModel looks up a single
 * model by name. Both turn the server's capability strings into declared capabilities and reject a
 * model that lacks completion. The tests also pin each FoundationOllamaError message and the
 * equality of executor configurations, which compare the client by identity.
 */
#include "FoundationOllama/Sources/FoundationOllamaError.h"
#include "FoundationOllama/Sources/OllamaLanguageModel.h"

#include "FoundationOllamaTestSupport.h"

#include <gtest/gtest.h>

using namespace foundation_ollama;
using foundation_ollama::testing::clientFor;
using platform::languagemodel::Capability;
using platform::ollama::testing::FakeModel;
using platform::ollama::testing::FakeOllamaServer;

namespace {

// Passed to every lookup; it is also part of a configuration's equality.
const auto twoMinutes = ollama::KeepAlive::minutes(2);

TEST(FoundationOllamaError, DescribesEachCase) {
    const std::pair<FoundationOllamaError, const char*> cases[] = {
        {FoundationOllamaError::modelNotInstalled("beta"), "Ollama model 'beta' is not installed."},
        {FoundationOllamaError::modelDoesNotSupportCompletion("beta"),
         "Ollama model 'beta' does not support text completion."},
        {FoundationOllamaError::invalidToolArguments("lookup"), "Ollama returned invalid arguments for tool 'lookup'."},
        {FoundationOllamaError::imageEncodingFailed(), "The image could not be encoded for Ollama."},
        {FoundationOllamaError::parallelToolCallsUnsupported(),
         "OllamaClient 1.8.0 cannot preserve parallel tool-call identity."},
        {FoundationOllamaError::requiredToolCallMissing(), "The model did not call a required tool."},
    };
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
}

TEST(OllamaLanguageModel, DeclaresCapabilitiesFromWhatTheServerShows) {
    struct Case {
        const char* name;
        const char* family;
        std::vector<std::string> shown;
        std::vector<Capability> declared;
    };
    // "completion" maps to guidedGeneration, "tools" to toolCalling and "vision" to vision.
    // "thinking" maps to reasoning except for the gptoss family or the name gpt-oss, matched here
    // regardless of case and prefix. A longer name such as gpt-oss-mini keeps reasoning.
    const Case cases[] = {
        {"qwen3:8b", "qwen3", {"completion", "thinking"}, {Capability::guidedGeneration, Capability::reasoning}},
        // gpt-oss thinks whatever it is told: never declared as reasoning, by family or by name.
        {"gptoss-custom:1b", "gptoss", {"completion", "thinking"}, {Capability::guidedGeneration}},
        {"library/GPT-OSS:20b", "llama", {"completion", "thinking"}, {Capability::guidedGeneration}},
        {"gpt-oss-mini:1b", "llama", {"completion", "thinking"}, {Capability::guidedGeneration, Capability::reasoning}},
        {"llava:7b", "llama", {"completion", "tools", "vision"},
         {Capability::guidedGeneration, Capability::toolCalling, Capability::vision}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOllamaServer server;
        server.setModels({{.name = c.name, .family = c.family, .capabilities = c.shown}});
        // The listing and the single lookup must declare the same capabilities.
        const auto models = installedModels(clientFor(server), {}, twoMinutes);
        ASSERT_EQ(models.size(), 1u);
        EXPECT_EQ(models[0]->capabilities().capabilities, c.declared);
        EXPECT_EQ(installedModel(*ollama::ModelIdentifier::parse(c.name), clientFor(server), {}, twoMinutes)
                      ->capabilities()
                      .capabilities,
                  c.declared);
    }
}

TEST(OllamaLanguageModel, ListsTheModelsThatCompleteTextInTheServersOrder) {
    FakeOllamaServer server;
    // The embedding model lacks completion and is dropped. The other two keep the server's order,
    // not alphabetical order.
    server.setModels({{.name = "zeta:1b"},
                      {.name = "nomic-embed-text:latest", .capabilities = {"embedding"}},
                      {.name = "alpha:7b", .parameterSize = "7B", .capabilities = {"completion", "tools"}}});
    const auto client = clientFor(server);
    const OllamaOptions options{{"num_ctx", ollama::JSONValue(8192)}};
    const auto models = installedModels(client, options, twoMinutes);

    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0]->id().text(), "zeta:1b");
    EXPECT_EQ(models[1]->id().text(), "alpha:7b");
    EXPECT_EQ(models[1]->details().parameterSize, "7B");
    EXPECT_EQ(models[1]->ollamaCapabilities(), (std::set<std::string>{"completion", "tools"}));
    EXPECT_EQ(models[1]->size(), 2019393189);
    // The configuration carries the client, the options and the keep-alive, and clientID is the
    // client's address.
    EXPECT_EQ(models[1]->executorConfiguration(), (OllamaLanguageModelExecutor::Configuration{client, options, twoMinutes}));
    EXPECT_EQ(models[1]->executorConfiguration().clientID(), client.get());
    // One show per listed model, including the dropped one: 3.
    EXPECT_EQ(server.http().requestCount("/api/show"), 3u);
}

TEST(OllamaLanguageModel, ConfigurationsAreTheSameOnlyForTheSameClient) {
    FakeOllamaServer server;
    const auto client = clientFor(server);
    const OllamaLanguageModelExecutor::Configuration a{client, {}, twoMinutes};
    const OllamaLanguageModelExecutor::Configuration b{client, {}, twoMinutes};
    // This client is built for the same server but is a separate object, so its configuration is
    // unequal.
    const OllamaLanguageModelExecutor::Configuration other{clientFor(server), {}, twoMinutes};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<OllamaLanguageModelExecutor::Configuration>()(a),
              std::hash<OllamaLanguageModelExecutor::Configuration>()(b));
    EXPECT_NE(a, other);
    // The same client with a different keep-alive is also unequal.
    EXPECT_NE(a, (OllamaLanguageModelExecutor::Configuration{client, {}, ollama::KeepAlive::none()}));
}

TEST(OllamaLanguageModel, AFailingShowFailsTheWholeListing) {
    FakeOllamaServer server;
    server.setModels({{.name = "a:1b"}, {.name = "b:1b"}, {.name = "c:1b", .showFailureStatus = 500}, {.name = "d:1b"},
                      {.name = "e:1b"}});
    try {
        installedModels(clientFor(server), {}, twoMinutes);
        ADD_FAILURE() << "no failure";
    } catch (const ollama::ClientError& error) {
        EXPECT_EQ(error.statusCode(), 500);
    }
    // Shows run in order and stop at the first failure: a, b and c are asked; d and e are not.
    EXPECT_EQ(server.http().requestCount("/api/show"), 3u);  // the rest are not asked
}

TEST(OllamaLanguageModel, LooksUpOneModelWithoutRegardToCase) {
    FakeOllamaServer server;
    server.setModels({{.name = "alpha:7b"}, {.name = "beta", .capabilities = {"embedding"}}});
    const auto client = clientFor(server);

    const auto model = installedModel(*ollama::ModelIdentifier::parse("Alpha:7B"), client, {}, twoMinutes);
    EXPECT_EQ(model->id().text(), "alpha:7b");  // the server's spelling
    // The name goes to the server as given; the returned id uses the server's spelling.
    EXPECT_EQ(server.http().requests("/api/show").at(0).body, R"({"model":"Alpha:7B"})");

    // beta is installed but only embeds, while gamma:1b is absent; each gets its own error.
    const std::pair<const char*, const char*> failures[] = {
        {"beta", "Ollama model 'beta' does not support text completion."},
        {"gamma:1b", "Ollama model 'gamma:1b' is not installed."},
    };
    for (const auto& [name, text] : failures) {
        try {
            installedModel(*ollama::ModelIdentifier::parse(name), client, {}, twoMinutes);
            ADD_FAILURE() << "no failure for " << name;
        } catch (const FoundationOllamaError& error) {
            EXPECT_STREQ(error.what(), text);
        }
    }
}

TEST(OllamaLanguageModel, AServerWithoutModelsListsNothingAndFindsNothing) {
    FakeOllamaServer server;
    EXPECT_TRUE(installedModels(clientFor(server), {}, twoMinutes).empty());
    EXPECT_THROW(installedModel(*ollama::ModelIdentifier::parse("beta"), clientFor(server), {}, twoMinutes),
                 FoundationOllamaError);
}

}  // namespace
