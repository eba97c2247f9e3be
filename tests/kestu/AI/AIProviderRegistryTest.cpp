/*
 * Tests AIProviderRegistry. Descriptors are sorted by name, and each call is routed by provider id
 * to the matching provider. An unregistered id gets providerUnavailable, and a provider's own
 * failure is rethrown unchanged. FakeProvider scripts the models and failures. FakeServerRuntime
 * stands behind the real Ollama provider, so server starts are only counted.
 */
#include "kestu/AI/AIProviderRegistry.h"
#include "kestu/AI/OllamaProvider.h"

#include "AITestSupport.h"

#include <gtest/gtest.h>

using namespace kestu;
using kestu::testing::FakeProvider;
using kestu::testing::FakeServerRuntime;
using kestu::testing::failureOf;

TEST(AIProviderRegistry, TheOllamaProviderAlone) {
    AIProviderRegistry registry({std::make_shared<OllamaProvider>(defaultLocalServerURL(), std::make_shared<FakeServerRuntime>())});
    const auto descriptors = registry.providerDescriptors();
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].id, AIProviderID("ollama"));
    EXPECT_EQ(descriptors[0].name, "Ollama");
    EXPECT_EQ(descriptors[0].modelsDescription, "Only models already installed in Ollama are shown");
    EXPECT_EQ(descriptors[0].setupTitle, "Get Ollama");
    EXPECT_TRUE(descriptors[0].setupURL.has_value());
}

TEST(AIProviderRegistry, SortsNamesIgnoringCaseWithNumbersByValue) {
    // Sorting ignores case and compares digit runs by value, so "model 9" comes before "Model 10"
    // and "Alpha" comes first.
    AIProviderRegistry registry({std::make_shared<FakeProvider>("a", "Model 10"), std::make_shared<FakeProvider>("b", "model 9"),
                                 std::make_shared<FakeProvider>("c", "Alpha")});
    std::vector<std::string> names;
    for (const auto& descriptor : registry.providerDescriptors()) names.push_back(descriptor.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "model 9", "Model 10"}));
    EXPECT_TRUE(AIProviderRegistry({}).providerDescriptors().empty());
}

TEST(AIProviderRegistry, ForwardsToTheProviderAndRefusesUnknownIds) {
    auto ollama = std::make_shared<FakeProvider>("ollama", "Ollama");
    ollama->models = {AIModelDescriptor{AIModelID("b"), "b", std::nullopt, std::nullopt},
                      AIModelDescriptor{AIModelID("a"), "a", std::nullopt, 4096}};
    AIProviderRegistry registry({ollama});
    // Models come back in the provider's order, not sorted like descriptors.
    EXPECT_EQ(registry.models(AIProviderID("ollama")), ollama->models);  // unchanged, in the provider's order
    EXPECT_EQ(registry.model(AIProviderID("ollama"), AIModelID("a")).contextWindowTokens, 4096);
    AIGenerationRequest request;
    request.modelID = AIModelID("a");
    // FakeProvider answers "reply to " plus the model id, which shows the request reached it.
    EXPECT_EQ(registry.generate(AIProviderID("ollama"), request), "reply to a");

    // No provider is registered under this id, so models, model and generate all fail alike.
    const AIProviderID apple("apple");
    EXPECT_EQ(failureOf<AIFailure>([&] { registry.models(apple); }), AIFailure::providerUnavailable(apple));
    EXPECT_EQ(failureOf<AIFailure>([&] { registry.model(apple, AIModelID("a")); }), AIFailure::providerUnavailable(apple));
    EXPECT_EQ(failureOf<AIFailure>([&] { registry.generate(apple, request); }), AIFailure::providerUnavailable(apple));
}

TEST(AIProviderRegistry, PassesProviderFailuresOnUnchanged) {
    auto ollama = std::make_shared<FakeProvider>("ollama", "Ollama");
    const auto failure = AIFailure::provider("Ollama is unavailable and could not be started automatically");
    ollama->failure = std::make_exception_ptr(failure);
    AIProviderRegistry registry({ollama});
    // The exact failure the provider threw comes back, not a providerUnavailable wrapper.
    EXPECT_EQ(failureOf<AIFailure>([&] { registry.models(AIProviderID("ollama")); }), failure);
}
