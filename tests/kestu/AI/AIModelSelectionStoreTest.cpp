/*
 * Tests the store that keeps the default model selection in a UserDefaults file under
 * "selectedAIModel". The value is stored as data bytes holding a JSON object with providerID and
 * modelID. Every Fixture has its own temporary directory, so the cases share no files.
 */
#include "kestu/AI/AIModelSelectionStore.h"
#include "platform/defaults/UserDefaults.h"

#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace kestu;
using platform::defaults::UserDefaults;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct Fixture {
    kestu::testing::TemporaryDirectory folder;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
    // The store shares the fixture's defaults, so the test can read and plant raw values under its
    // key.
    UserDefaultsAIModelSelectionStore store{defaults};
};

}  // namespace

TEST(UserDefaultsAIModelSelectionStore, SavesLoadsAndClears) {
    Fixture fixture;
    EXPECT_FALSE(fixture.store.loadDefaultSelection());

    const AIModelSelection selection{AIProviderID("ollama"), AIModelID("llama3.2:3b")};
    fixture.store.saveDefaultSelection(selection);
    EXPECT_EQ(fixture.store.loadDefaultSelection(), selection);

    // The stored value is raw bytes that parse to exactly the two fields.
    const auto stored = fixture.defaults->data("selectedAIModel");
    ASSERT_TRUE(stored);
    const auto object = nlohmann::json::parse(std::string(stored->begin(), stored->end()));
    EXPECT_EQ(object, (nlohmann::json{{"providerID", "ollama"}, {"modelID", "llama3.2:3b"}}));

    // Another store over the same file sees it: the value survives a restart.
    UserDefaultsAIModelSelectionStore reopened(std::make_shared<UserDefaults>(fixture.folder / "defaults.json"));
    EXPECT_EQ(reopened.loadDefaultSelection(), selection);

    const AIModelSelection other{AIProviderID("ollama"), AIModelID("qwen3:8b")};
    fixture.store.saveDefaultSelection(other);
    EXPECT_EQ(fixture.store.loadDefaultSelection(), other);

    fixture.store.clearDefaultSelection();
    EXPECT_FALSE(fixture.store.loadDefaultSelection());
    // Clearing removes the key itself rather than leaving an empty value.
    EXPECT_FALSE(fixture.defaults->contains("selectedAIModel"));
}

TEST(UserDefaultsAIModelSelectionStore, ForeignOrUnreadableValuesLoadAsAbsentAndStay) {
    // Each entry is unreadable in a different way: a string instead of data, text that is not
    // JSON, a missing modelID, a numeric modelID, and an array instead of an object.
    const std::vector<std::function<void(UserDefaults&)>> values = {
        [](UserDefaults& d) { d.setString("selectedAIModel", R"({"providerID":"ollama","modelID":"x"})"); },
        [](UserDefaults& d) { d.setData("selectedAIModel", bytes("not json")); },
        [](UserDefaults& d) { d.setData("selectedAIModel", bytes(R"({"providerID":"ollama"})")); },
        [](UserDefaults& d) { d.setData("selectedAIModel", bytes(R"({"providerID":"ollama","modelID":7})")); },
        [](UserDefaults& d) { d.setData("selectedAIModel", bytes(R"(["ollama","x"])")); },
    };
    for (size_t i = 0; i < values.size(); ++i) {
        Fixture fixture;
        values[i](*fixture.defaults);
        EXPECT_FALSE(fixture.store.loadDefaultSelection()) << i;
        // Loading leaves an unreadable value in place instead of deleting it.
        EXPECT_TRUE(fixture.defaults->contains("selectedAIModel")) << i;
    }
    Fixture extraKeys;
    extraKeys.defaults->setData("selectedAIModel", bytes(R"({"providerID":"ollama","modelID":"x","more":1})"));
    // Unknown extra keys are ignored when both ids are present as strings.
    EXPECT_EQ(extraKeys.store.loadDefaultSelection(), (AIModelSelection{AIProviderID("ollama"), AIModelID("x")}));
}
