/*
 * Tests MeetingSummaryState against a fixture view model whose library reports three providers:
 * one with two models, one with a model and an error, and one with no models at all. Each test
 * loads meetings into the view model and builds states through stateFor, which gives the state the
 * view model before its meeting id. The first test reads the model menu's title, entries and
 * disabled flag for several saved selections. The second holds library operations open with gates
 * to watch the blocked, summarizing and error properties, and counts their change signals.
 */
#include "kestu/LibraryViewModel/MeetingSummaryState.h"

#include "kestu/LibraryViewModel/LibraryValues.h"
#include "kestu/Model/AIFailure.h"
#include "LibraryViewModelFixture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kestu {
namespace {

using namespace testing;

// Builds a descriptor from an id and a display name, leaving its two optional fields empty.
AIModelDescriptor model(const std::string& id, const std::string& name) { return {AIModelID(id), name, {}, {}}; }

// The model menu as a line: headers in brackets, a checked model with "*".
QString menuLine(const QVariantList& entries) {
    QStringList items;
    for (const QVariant& entry : entries) {
        const QVariantMap map = entry.toMap();
        const QString kind = map.value("kind").toString();
        const QString text = map.value("text").toString();
        // Every entry that is not a header shows its text, whether it is a model, a provider's
        // error or the empty notice. Example: a header "Ollama" followed by an unchecked "Llama
        // 3.2" and a checked "Qwen 3" gives "[Ollama] | Llama 3.2 | Qwen 3*".
        items << (kind == "header" ? "[" + text + "]" : text + (map.value("checked").toBool() ? "*" : ""));
    }
    return items.join(" | ");
}

class MeetingSummaryStateTest : public LibraryViewModelTest {
protected:
    // Replaces the library's model loading, so every test sees the same snapshot. "lmstudio" has
    // both a model and an error, and "empty" has no entry in the models map.
    MeetingSummaryStateTest() {
        library.loadAIModels.body = [] {
            AIModelsSnapshot snapshot;
            snapshot.providers = {{AIProviderID("ollama"), "Ollama", {}, {}, {}},
                                  {AIProviderID("lmstudio"), "LM Studio", {}, {}, {}},
                                  {AIProviderID("empty"), "Empty", {}, {}, {}}};
            snapshot.models[AIProviderID("ollama")] = {model("llama3.2", "Llama 3.2"), model("qwen3", "Qwen 3")};
            snapshot.models[AIProviderID("lmstudio")] = {model("gemma", "Gemma")};
            snapshot.errors[AIProviderID("lmstudio")] = "LM Studio is not running";
            return snapshot;
        };
    }
    // The view model is set before the meeting id, so the state can resolve the id against the
    // view model's meetings.
    MeetingSummaryState* stateFor(const Meeting& meeting) {
        auto* state = new MeetingSummaryState(viewModel.get());
        state->setViewModel(viewModel.get());
        state->setMeetingID(toQString(meeting.id()));
        return state;
    }
};

TEST_F(MeetingSummaryStateTest, TheModelMenuNamesTheChosenModelAndListsEachProvider) {
    struct Case {
        const char* name;
        std::optional<AIModelSelection> selection;
        const char* title;
    };
    // A listed model shows its display name. A model that its provider does not list, or whose
    // provider is missing, shows its raw id followed by "(Unavailable)".
    const Case cases[] = {
        {"nothing chosen", std::nullopt, "Choose Model"},
        {"a listed model", AIModelSelection{AIProviderID("ollama"), AIModelID("qwen3")}, "Qwen 3"},
        {"a model the provider does not list", AIModelSelection{AIProviderID("ollama"), AIModelID("mistral")},
         "mistral (Unavailable)"},
        {"a provider that is gone", AIModelSelection{AIProviderID("gone"), AIModelID("qwen3")}, "qwen3 (Unavailable)"},
    };
    std::vector<Meeting> meetings;
    for (const Case& c : cases) {
        // Each case becomes one completed meeting whose saved summary model is set through the
        // fields lambda.
        meetings.push_back(makeMeeting(MeetingStatus::completed, c.name, 1772350000,
                                       [&](auto& f) { f.summaryModelSelection = c.selection; }));
    }
    loadWith(meetings);
    // Providers arrive through the library's load, so wait for all three before reading titles.
    // Otherwise every selection would be checked against an empty list.
    ASSERT_TRUE(processUntil([&] { return viewModel->aiProviders().size() == 3; }));
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        MeetingSummaryState* state = stateFor(meetings[i]);
        EXPECT_EQ(state->modelMenuTitle(), cases[i].title);
        // The menu stays enabled even when the chosen model is unavailable, because providers
        // exist.
        EXPECT_FALSE(state->isModelMenuDisabled());
    }
    // meetings[1] chose ollama/qwen3, so only Qwen 3 is checked. LM Studio shows its error instead
    // of Gemma, and Empty shows the placeholder.
    EXPECT_EQ(menuLine(stateFor(meetings[1])->modelMenuEntries()),
              "[Ollama] | Llama 3.2 | Qwen 3* | [LM Studio] | LM Studio is not running | [Empty] | No available models");
    // Entry 2 is Qwen 3, after the Ollama header and Llama 3.2. A model entry carries both ids so
    // a choice can be made from it.
    const QVariantMap model = stateFor(meetings[1])->modelMenuEntries()[2].toMap();
    EXPECT_EQ(model.value("providerID"), "ollama");
    EXPECT_EQ(model.value("modelID"), "qwen3");

    // No view model, or no providers: the menu is disabled.
    MeetingSummaryState alone;
    // This state has a meeting id but was never given a view model.
    alone.setMeetingID(toQString(meetings[0].id()));
    EXPECT_TRUE(alone.isModelMenuDisabled());
    EXPECT_EQ(alone.modelMenuTitle(), "Choose Model");
}

// The state follows its own meeting: blocked while the meeting's speech language changes, busy
// while its summary is written, then the failure; each property signals its changes once.
TEST_F(MeetingSummaryStateTest, ItFollowsItsMeetingAndBlocksAsTheViewModelRefuses) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    loadWith({a, b});
    select(a);
    MeetingSummaryState* state = stateFor(a);
    MeetingSummaryState* other = stateFor(b);
    // Each spy counts one property's change signals, so the count checks below prove each change
    // is signalled exactly once.
    QSignalSpy blocked(state, &MeetingSummaryState::isBlockedChanged);
    QSignalSpy summarizing(state, &MeetingSummaryState::isSummarizingChanged);
    QSignalSpy failed(state, &MeetingSummaryState::errorChanged);

    // With the gate closed, the language change stays in flight, so the blocked state can be
    // observed. select(a) made meeting a the one it applies to.
    library.selectTranscriptionLanguage.gate.close();
    WatchedOperation reconfiguring = viewModel->selectTranscriptionLanguage(TranscriptionLanguageID("fr"));
    EXPECT_TRUE(state->isBlocked());
    EXPECT_TRUE(state->isModelMenuDisabled());
    EXPECT_FALSE(other->isBlocked());
    // A generation requested during the language change must fail, which is what isBlocked
    // promises the interface.
    WatchedOperation refused = viewModel->generateSummary();
    ASSERT_TRUE(finished(refused));
    EXPECT_TRUE(refused->failed()) << "the view model refuses what the state shows as blocked";
    library.selectTranscriptionLanguage.gate.open();
    ASSERT_TRUE(finished(reconfiguring));
    EXPECT_FALSE(state->isBlocked());
    // The two signals are one for becoming blocked and one for becoming unblocked.
    EXPECT_EQ(blocked.count(), 2);

    library.generateSummary.gate.close();
    // The generation ends by throwing, so the state should come out with that failure's
    // description as its error.
    library.generateSummary.body = [](const MeetingID&) -> Meeting { throw AIFailure::noModelSelected(); };
    WatchedOperation generating = viewModel->generateSummary();
    EXPECT_TRUE(state->isSummarizing());
    EXPECT_FALSE(state->isBlocked()) << "a running generation does not block the model menu";
    EXPECT_FALSE(other->isSummarizing());
    library.generateSummary.gate.open();
    ASSERT_TRUE(finished(generating));
    EXPECT_FALSE(state->isSummarizing());
    EXPECT_TRUE(state->hasError());
    EXPECT_EQ(state->error(), toQString(AIFailure::noModelSelected().description()));
    EXPECT_FALSE(other->hasError());
    // isSummarizing signals once on start and once on finish, and the error signals once when set.
    EXPECT_EQ(summarizing.count(), 2);
    EXPECT_EQ(failed.count(), 1);

    // Another meeting's id: its own state.
    state->setMeetingID(toQString(b.id()));
    EXPECT_FALSE(state->hasError());
    EXPECT_EQ(failed.count(), 2);
    // An empty id refers to no meeting, so nothing is blocked or failed.
    state->setMeetingID({});
    EXPECT_FALSE(state->isBlocked());
    EXPECT_FALSE(state->hasError());
}

} // namespace
} // namespace kestu
