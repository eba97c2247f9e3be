/*
 * Tests the AI model use cases against a fake registry and a selection store kept in a defaults
 * file in a temporary folder. Loading produces a snapshot with the providers in the order they
 * were added, their models, a text error for each failing provider, and the stored default only
 * while it stays valid; a default the tests expect dropped is also erased from the file. Choosing
 * a default is saved when the registry lists that provider and model, and otherwise throws
 * AIFailure.
 */
#include "kestu/Workflow/AIModelUseCases.h"

#include "kestu/Model/AIFailure.h"
#include "support/TemporaryDirectory.h"
#include "WorkflowFakes.h"
#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>

namespace kestu {
namespace {

using testing::FakeRegistry;

AIModelSelection selection(const std::string& provider, const std::string& model) {
    return {AIProviderID(provider), AIModelID(model)};
}

// Members initialise in declaration order: the folder exists before defaults opens its file there,
// and both use cases share one registry and one store, so a saved choice is seen by the next load.
class AIModelUseCasesTest : public ::testing::Test {
protected:
    kestu::testing::TemporaryDirectory folder;
    std::shared_ptr<platform::defaults::UserDefaults> defaults =
        std::make_shared<platform::defaults::UserDefaults>(folder / "defaults.json");
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<UserDefaultsAIModelSelectionStore> store =
        std::make_shared<UserDefaultsAIModelSelectionStore>(defaults);
    DefaultLoadAIModelsUseCase loadModels{registry, store};
    DefaultSelectDefaultAIModelUseCase selectDefault{registry, store};
};

TEST_F(AIModelUseCasesTest, ListsEveryProviderInOrderWithFailuresAsText) {
    // A provider with an error stays in the provider list, with an empty model list, and its
    // message goes to errors.
    registry->addProvider("apple", {}, "Enable Apple Intelligence to use the system model");
    registry->addProvider("ollama", {"llama3.2:3b", "qwen3:8b"});
    const AIModelsSnapshot snapshot = loadModels.execute();
    ASSERT_EQ(snapshot.providers.size(), 2u);
    EXPECT_EQ(snapshot.providers[0].id, AIProviderID("apple"));
    EXPECT_EQ(snapshot.providers[1].id, AIProviderID("ollama"));
    EXPECT_TRUE(snapshot.models.at(AIProviderID("apple")).empty());
    EXPECT_EQ(snapshot.models.at(AIProviderID("ollama")).size(), 2u);
    EXPECT_EQ(snapshot.errors, (std::map<AIProviderID, std::string>{
                                   {AIProviderID("apple"), "Enable Apple Intelligence to use the system model"}}));
    // Nothing was saved yet, so there is no default.
    EXPECT_EQ(snapshot.defaultSelection, std::nullopt);
}

TEST_F(AIModelUseCasesTest, KeepsOrRemovesTheStoredDefault) {
    struct Case {
        const char* name;
        AIModelSelection stored;
        bool kept;
    };
    // A default under a provider that failed to list cannot be checked, so it is kept; a missing
    // model or provider drops it.
    const Case cases[] = {
        {"listed model", selection("ollama", "qwen3:8b"), true},
        {"model no longer listed", selection("ollama", "mistral"), false},
        {"provider not listed", selection("apple", "system-default"), false},
        {"provider failed to list", selection("broken", "anything"), true},
    };
    registry->addProvider("ollama", {"llama3.2:3b", "qwen3:8b"});
    registry->addProvider("broken", {}, "The server did not answer");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case saves again, so a removal by the previous case does not carry over.
        store->saveDefaultSelection(c.stored);
        const AIModelsSnapshot snapshot = loadModels.execute();
        EXPECT_EQ(snapshot.defaultSelection, c.kept ? std::optional(c.stored) : std::nullopt);
        // The removal reaches the defaults file, not only the snapshot.
        EXPECT_EQ(defaults->contains(UserDefaultsAIModelSelectionStore::key), c.kept);
        EXPECT_EQ(store->loadDefaultSelection(), c.kept ? std::optional(c.stored) : std::nullopt);
    }
}

TEST_F(AIModelUseCasesTest, ChoosingADefaultNeedsTheRegistryToDescribeIt) {
    registry->addProvider("ollama", {"qwen3:8b"});
    selectDefault.execute(selection("ollama", "qwen3:8b"));
    EXPECT_EQ(store->loadDefaultSelection(), selection("ollama", "qwen3:8b"));

    // Both rejected choices throw, and the earlier qwen3:8b choice stays stored.
    EXPECT_THROW(selectDefault.execute(selection("apple", "system-default")), AIFailure);
    EXPECT_THROW(selectDefault.execute(selection("ollama", "mistral")), AIFailure);
    EXPECT_EQ(store->loadDefaultSelection(), selection("ollama", "qwen3:8b"));
}

} // namespace
} // namespace kestu
