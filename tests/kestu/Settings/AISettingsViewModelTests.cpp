// The summary settings view model: loads and choices over scripted use cases (busy marks, refused
// requests, how each operation ends, failure texts keyed by provider and model together, events),
// and the load over the real use case with a fake registry and store (the stored default kept or
// dropped).

#include "SettingsFakes.h"

#include <gtest/gtest.h>

using namespace kestu;
using namespace kestu::testing;

namespace {

// Builds a provider-and-model pair from two plain strings.
AIModelSelection selection(const std::string& provider, const std::string& model) {
    return {AIProviderID(provider), AIModelID(model)};
}

// Uses the id as the display name too, with both optional fields empty.
AIModelDescriptor descriptor(const std::string& id) { return {AIModelID(id), id, std::nullopt, std::nullopt}; }

// Two providers that both offer "llama"; the second also "qwen".
AIModelsSnapshot twoProviders() {
    AIModelsSnapshot snapshot;
    // Only the second provider carries setup texts: its fourth field is read back as setupTitle
    // and its fifth as setupURL in a later test.
    snapshot.providers = {{AIProviderID("local"), "Local", std::nullopt, std::nullopt, std::nullopt},
                          {AIProviderID("ollama"), "Ollama", "Installed models", "Get Ollama", "https://ollama.com/download"}};
    snapshot.models = {{AIProviderID("local"), {descriptor("llama")}},
                       {AIProviderID("ollama"), {descriptor("llama"), descriptor("qwen")}}};
    return snapshot;
}

struct AISettings : ::testing::Test, AISettingsFixture {
    // Every test in this fixture starts loaded with the two-provider list, which is the list
    // choices are checked against.
    void SetUp() override {
        load->setSnapshot(twoProviders());
        run(viewModel->load());
    }
    // ASSERT inside a helper returning void ends only the helper on failure, not the calling test.
    void run(PendingOperation* operation) { ASSERT_TRUE(finishes(Operation(operation))); }
};

// A store in memory that counts its clears.
class MemoryStore final : public AIModelSelectionStoring {
public:
    // Each member takes the lock before touching stored; clears counts calls so a test can tell
    // whether a load removed the stored default.
    std::optional<AIModelSelection> loadDefaultSelection() override {
        std::lock_guard lock(mutex);
        return stored;
    }
    void saveDefaultSelection(const AIModelSelection& selection) override {
        std::lock_guard lock(mutex);
        stored = selection;
    }
    void clearDefaultSelection() override {
        std::lock_guard lock(mutex);
        stored.reset();
        ++clears;
    }
    std::mutex mutex;
    std::optional<AIModelSelection> stored;
    int clears = 0;
};

}  // namespace

TEST(AISettingsInitial, EmptyUntilTheFirstLoadWhichMarksItselfLoadedEvenWithoutProviders) {
    AISettingsFixture fixture;
    auto& vm = *fixture.viewModel;
    EXPECT_FALSE(vm.hasLoaded());
    EXPECT_FALSE(vm.isBusy());
    EXPECT_FALSE(vm.property("selectedModel").isValid());
    fixture.load->hold();
    // hold makes the load use case block until release, so reached can wait for the call and the
    // busy marks can be read mid-flight.
    Operation operation(vm.load());
    ASSERT_TRUE(fixture.load->reached());
    EXPECT_TRUE(vm.isRefreshing());
    EXPECT_TRUE(vm.isBusy());
    EXPECT_FALSE(vm.hasLoaded());
    fixture.load->release();
    ASSERT_TRUE(finishes(operation));
    EXPECT_TRUE(vm.hasLoaded());
    EXPECT_FALSE(vm.isRefreshing());
    // An empty result still counts as loaded.
    EXPECT_TRUE(vm.providers().empty());
}

TEST(AISettingsPairs, EveryPairOfActionsRefusesTheSecond) {
    using Start = std::function<PendingOperation*(AISettingsViewModel&)>;
    const struct {
        const char* name;
        Start start;
    } actions[] = {
        {"load", [](auto& vm) { return vm.load(); }},
        {"select", [](auto& vm) { return vm.selectDefaultModel(selection("ollama", "qwen")); }},
    };
    for (const auto& first : actions) {
        for (const auto& second : actions) {
            SCOPED_TRACE(std::string(first.name) + " then " + second.name);
            AISettingsFixture fixture;
            fixture.load->setSnapshot(twoProviders());
            ASSERT_TRUE(finishes(Operation(fixture.viewModel->load())));
            fixture.load->hold();
            fixture.select->hold();
            // Counts are taken after the setup load, so exactly one more use-case call is expected
            // once the first action is running.
            const int loads = fixture.load->calls(), selects = fixture.select->calls();
            Operation running(first.start(*fixture.viewModel));
            // Waits until the first action has actually reached its held use case before starting
            // the second.
            ASSERT_TRUE(runUntil([&] { return fixture.load->calls() + fixture.select->calls() == loads + selects + 1; }));
            const bool refreshing = fixture.viewModel->isRefreshing();
            const auto selecting = fixture.viewModel->selectingModel();
            // The second action must be refused synchronously, with no new use-case call and no
            // change to the refreshing or selecting marks.
            Operation dropped(second.start(*fixture.viewModel));
            EXPECT_TRUE(dropped->isFinished());
            EXPECT_EQ(outcome(dropped), refusedWhileBusy);
            // Processes queued events so that a deferred call would show up in the count below.
            drainEvents();
            EXPECT_EQ(fixture.load->calls() + fixture.select->calls(), loads + selects + 1);
            EXPECT_EQ(fixture.viewModel->isRefreshing(), refreshing);
            EXPECT_EQ(fixture.viewModel->selectingModel(), selecting);
            // Both fakes are released because either one may be the one holding the running
            // action.
            fixture.load->release();
            fixture.select->release();
            EXPECT_EQ(outcome(running), "succeeded");
            EXPECT_FALSE(fixture.viewModel->isBusy());
        }
    }
}

TEST_F(AISettings, AChoiceOfAModelTheLastLoadDidNotListIsRefusedAndChangesNothing) {
    InstalledAnalytics analytics;
    // An unknown model under a listed provider, an unknown provider, and a model listed only under
    // the other provider; each is refused without calling the use case.
    for (const auto& unlisted : {selection("ollama", "mistral"), selection("elsewhere", "llama"), selection("local", "qwen")}) {
        SCOPED_TRACE(::testing::Message() << unlisted);
        Operation operation(viewModel->selectDefaultModel(unlisted));
        EXPECT_TRUE(operation->isFinished());
        EXPECT_EQ(outcome(operation),
                  "failed: This model is not among the installed models; refresh the list and choose again");
        // A refused choice leaves no selecting mark, no error text and no analytics event.
        EXPECT_FALSE(viewModel->selectingModel().has_value());
    }
    EXPECT_TRUE(select->selections().empty());
    EXPECT_TRUE(analytics.events().empty());
    EXPECT_TRUE(viewModel->selectionErrors().empty());
}

// The same model id under two providers is two selections: texts, the default and the marks
// compare both ids.
TEST_F(AISettings, SelectionsAreKeyedByProviderAndModelTogether) {
    InstalledAnalytics analytics;
    select->failWith("The selected AI model is no longer installed");
    EXPECT_EQ(outcome(Operation(viewModel->selectDefaultModel(selection("local", "llama")))),
              "failed: The selected AI model is no longer installed");
    select->failWith(std::nullopt);
    EXPECT_EQ(viewModel->selectionErrors().size(), 1u);
    // The failure text is stored under the (local, llama) pair, and no default is set.
    EXPECT_EQ(viewModel->selectionErrors().at(selection("local", "llama")), "The selected AI model is no longer installed");
    EXPECT_FALSE(viewModel->selectedModel().has_value());
    EXPECT_TRUE(analytics.events().empty());

    select->hold();
    Operation choosing(viewModel->selectDefaultModel(selection("ollama", "llama")));
    ASSERT_TRUE(select->reached());
    EXPECT_EQ(viewModel->selectingModel(), selection("ollama", "llama"));
    // The QML-facing property exposes the pair as a map with providerID and modelID keys.
    EXPECT_EQ(viewModel->property("selectingModel").toMap().value("providerID").toString(), "ollama");
    select->release();
    EXPECT_EQ(outcome(choosing), "succeeded");
    EXPECT_EQ(viewModel->selectedModel(), selection("ollama", "llama"));
    EXPECT_FALSE(viewModel->selectingModel().has_value());
    // Succeeding with the same model id under another provider leaves the (local, llama) error in
    // place.
    EXPECT_TRUE(viewModel->selectionErrors().contains(selection("local", "llama")));
    EXPECT_EQ(analytics.events(), std::vector<std::string>{"ai_summary_model_selected"});

    // The property form of the errors is a list of maps, one per pair.
    const QVariantList errors = viewModel->property("selectionErrors").toList();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].toMap().value("providerID").toString(), "local");
    EXPECT_EQ(errors[0].toMap().value("modelID").toString(), "llama");
}

TEST_F(AISettings, AFailedChoiceKeepsTheEarlierDefaultAndItsTextStaysAcrossLoadsUntilChosenAgain) {
    run(viewModel->selectDefaultModel(selection("ollama", "qwen")));
    InstalledAnalytics analytics;
    // The failure keeps qwen as default and sends no event.
    select->failWith("Ollama is unavailable");
    run(viewModel->selectDefaultModel(selection("ollama", "llama")));
    EXPECT_EQ(viewModel->selectedModel(), selection("ollama", "qwen"));
    EXPECT_TRUE(analytics.events().empty());

    auto snapshot = twoProviders();
    snapshot.defaultSelection = selection("ollama", "qwen");
    load->setSnapshot(snapshot);
    run(viewModel->load());
    EXPECT_EQ(viewModel->selectionErrors().at(selection("ollama", "llama")), "Ollama is unavailable");

    select->hold();
    Operation again(viewModel->selectDefaultModel(selection("ollama", "llama")));
    // The third select call: the first success, the failure, then this one.
    ASSERT_TRUE(select->reached(3));
    EXPECT_TRUE(viewModel->selectionErrors().empty());  // removed as the choice starts
    select->release();
    ASSERT_TRUE(finishes(again));
    EXPECT_FALSE(viewModel->selectionErrors().empty());  // failed once more
}

TEST_F(AISettings, ALoadReplacesProvidersModelsErrorsAndTheDefaultWhole) {
    AIModelsSnapshot snapshot;
    // Keeps only the second provider, with an empty model list, a provider error and a default.
    snapshot.providers = {twoProviders().providers[1]};
    snapshot.models = {{AIProviderID("ollama"), {}}};
    snapshot.errors = {{AIProviderID("ollama"), "Ollama is unavailable and could not be started automatically"}};
    snapshot.defaultSelection = selection("ollama", "qwen");
    load->setSnapshot(snapshot);
    run(viewModel->load());
    EXPECT_EQ(viewModel->providers().size(), 1u);
    EXPECT_EQ(viewModel->models(), snapshot.models);
    EXPECT_EQ(viewModel->errors(), snapshot.errors);
    EXPECT_EQ(viewModel->selectedModel(), selection("ollama", "qwen"));

    load->setSnapshot(twoProviders());
    run(viewModel->load());
    // A load with no errors and no default clears both rather than merging with the previous load.
    EXPECT_TRUE(viewModel->errors().empty());
    EXPECT_FALSE(viewModel->selectedModel().has_value());
    const QVariantMap provider = viewModel->property("providers").toList().at(1).toMap();
    EXPECT_EQ(provider.value("setupURL").toString(), "https://ollama.com/download");
    // Setup fields the provider lacks appear as invalid QVariants, not empty strings.
    EXPECT_FALSE(viewModel->property("providers").toList().at(0).toMap().value("setupTitle").isValid());
}

TEST(AISettingsNotification, AnEqualLoadNotifiesNothingButTheBusyMark) {
    AISettingsFixture fixture;
    fixture.load->setSnapshot(twoProviders());
    ASSERT_TRUE(finishes(Operation(fixture.viewModel->load())));
    int changes = 0, busy = 0;
    for (auto signal : {&AISettingsViewModel::providersChanged, &AISettingsViewModel::modelsChanged,
                        &AISettingsViewModel::errorsChanged, &AISettingsViewModel::selectedModelChanged,
                        &AISettingsViewModel::hasLoadedChanged}) {
        QObject::connect(fixture.viewModel.get(), signal, [&] { ++changes; });
    }
    // The busy mark is the only notification expected, once on and once off.
    QObject::connect(fixture.viewModel.get(), &AISettingsViewModel::isBusyChanged, [&] { ++busy; });
    ASSERT_TRUE(finishes(Operation(fixture.viewModel->load())));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(busy, 2);
}

// The load over the real use case: the stored default stays while its provider lists it or fails
// to list at all; otherwise it is dropped and removed from the store, so later loads find none.
TEST(AISettingsOverTheLoadUseCase, KeepsOrDropsTheStoredDefault) {
    testApplication();
    // The broken provider is registered with an error so it cannot list models; apple is never
    // registered.
    const struct {
        const char* name;
        const char* defaultProvider;
        const char* defaultModel;
        bool kept;
    } cases[] = {
        {"listed", "ollama", "qwen", true},
        {"provider fails to list", "broken", "anything", true},
        {"model gone", "ollama", "mistral", false},
        {"provider gone", "apple", "system-default", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = std::make_shared<FakeRegistry>();
        registry->addProvider("ollama", {"llama", "qwen"});
        registry->addProvider("broken", {"anything"}, "Connection refused");
        auto store = std::make_shared<MemoryStore>();
        store->stored = selection(c.defaultProvider, c.defaultModel);
        // Wires the real load and select use cases to the same registry and store.
        AISettingsViewModel vm({std::make_shared<DefaultLoadAIModelsUseCase>(registry, store),
                                std::make_shared<DefaultSelectDefaultAIModelUseCase>(registry, store)});
        ASSERT_TRUE(finishes(Operation(vm.load())));
        EXPECT_EQ(vm.selectedModel().has_value(), c.kept);
        EXPECT_EQ(vm.errors().at(AIProviderID("broken")), "Connection refused");
        EXPECT_TRUE(vm.models().at(AIProviderID("broken")).empty());
        // A second load shows the outcome sticks: a dropped default was removed from the store by
        // the first load, so clears stays at one.
        ASSERT_TRUE(finishes(Operation(vm.load())));
        EXPECT_EQ(vm.selectedModel().has_value(), c.kept);
        EXPECT_EQ(store->clears, c.kept ? 0 : 1);
    }
}
