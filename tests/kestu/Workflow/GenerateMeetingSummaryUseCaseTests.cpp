/*
 * Tests the summary use case through the workflow fixture's shared repository, generator, model
 * registry, AI defaults and workflow state. It covers which model a summary uses: the meeting's
 * own selection if the registry describes it, otherwise the saved default, which is written to the
 * meeting before generation. It also covers which meetings may be summarised and which speaker
 * names reach the generator. Further cases check that a meeting is busy while it is summarised,
 * that edits made meanwhile survive, and that a failure leaves the stored meeting as it was.
 */
#include "kestu/Workflow/GenerateMeetingSummaryUseCase.h"

#include "kestu/Workflow/MeetingLibraryUseCases.h"
#include "WorkflowFixture.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace kestu {
namespace {

using testing::eventually;
using testing::failureOf;

// SetUp registers qwen and llama with the registry. removed names an ollama model that is never
// registered, and system names a provider the registry is never given.
const AIModelSelection qwen{AIProviderID("ollama"), AIModelID("qwen3:8b")};
const AIModelSelection llama{AIProviderID("ollama"), AIModelID("llama3.2:3b")};
const AIModelSelection removed{AIProviderID("ollama"), AIModelID("mistral")};
const AIModelSelection system{AIProviderID("apple"), AIModelID("system-default")};

class GenerateMeetingSummaryTest : public testing::WorkflowFixture {
protected:
    // Built from the fixture's shared collaborators, so each test can read back saves, generator
    // calls, registry lookups and busy flags.
    DefaultGenerateMeetingSummaryUseCase summarize{repository, generator, registry, aiDefaults, workflow};

    // Registers only these two models, so any other selection counts as not described.
    void SetUp() override { registry->addProvider("ollama", {"qwen3:8b", "llama3.2:3b"}); }

    // With no argument the meeting has no summary model selection of its own.
    Meeting completedMeeting(std::optional<AIModelSelection> own = std::nullopt) {
        return storeMeeting(MeetingStatus::completed,
                            [&](Meeting::Fields& fields) { fields.summaryModelSelection = own; });
    }
};

TEST_F(GenerateMeetingSummaryTest, ResolvesTheSummaryModel) {
    // used is the model the summary must come from. savedBeforeGeneration is true when the default
    // replaces the meeting's own selection, because that choice is saved as its own step.
    struct Case {
        const char* name;
        std::optional<AIModelSelection> own;
        std::optional<AIModelSelection> fallback;
        std::optional<AIModelSelection> used;  // none: the request fails
        bool savedBeforeGeneration;
    };
    const Case cases[] = {
        {"own selection described", qwen, llama, qwen, false},
        {"own selection described, no default", qwen, std::nullopt, qwen, false},
        {"own selection gone, default described", removed, llama, llama, true},
        {"own provider not held, default described", system, llama, llama, true},
        {"no own selection, default described", std::nullopt, llama, llama, true},
        {"own selection gone, no default", removed, std::nullopt, std::nullopt, false},
        {"no own selection, no default", std::nullopt, std::nullopt, std::nullopt, false},
        {"own selection gone, default gone too", removed, removed, std::nullopt, false},
    };
    // All cases share one fixture, so the default is set or cleared on every pass and each case
    // stores a new meeting.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fallback) {
            aiDefaults->saveDefaultSelection(*c.fallback);
        } else {
            aiDefaults->clearDefaultSelection();
        }
        const Meeting meeting = completedMeeting(c.own);
        // Baselines are taken because save and call counters accumulate across cases.
        const int savesBefore = repository->saves();
        const std::size_t generations = generator->calls().size();
        try {
            const Meeting summarized = summarize.execute(meeting.id());
            ASSERT_TRUE(c.used) << "the request succeeded";
            EXPECT_EQ(summarized, stored(meeting.id()));
            EXPECT_EQ(summarized.summaryModelSelection(), c.used);
            ASSERT_TRUE(summarized.summary());
            EXPECT_EQ(summarized.summary()->modelID, c.used->modelID.rawValue);
            EXPECT_EQ(generator->calls().back().selection, *c.used);
            // For example, "own selection gone, default described" resolves removed to llama: one
            // save records llama and one stores the summary, giving 2. When the own selection is
            // described there is only the summary save, giving 1.
            EXPECT_EQ(repository->saves() - savesBefore, c.savedBeforeGeneration ? 2 : 1);
        } catch (const std::exception& error) {
            EXPECT_FALSE(c.used) << error.what();
            // Without a default the failure is this plain message, even when the meeting's own
            // selection is gone. With a default that is also undescribed, the failure is an
            // AIFailure of kind modelUnavailable.
            if (!c.fallback) {
                EXPECT_STREQ(error.what(), "Choose an AI model in Settings before generating a summary");
            } else {
                EXPECT_EQ(dynamic_cast<const AIFailure*>(&error)->kind(), AIFailure::Kind::modelUnavailable);
            }
            // On failure nothing is saved and the generator is never called.
            EXPECT_EQ(stored(meeting.id()), meeting);
            EXPECT_EQ(generator->calls().size(), generations);
        }
        // The busy flag is released on both success and failure.
        EXPECT_FALSE(workflow->isBusy(meeting.id()));
    }
}

// Each case starts from a completed meeting and breaks one condition.
TEST_F(GenerateMeetingSummaryTest, OnlyCompletedMeetingsWithTurns) {
    struct Case {
        const char* name;
        std::function<void(Meeting::Fields&)> change;
    };
    const Case cases[] = {
        {"no turns", [](Meeting::Fields& f) { f.transcript = Transcript{}; }},
        {"no transcript", [](Meeting::Fields& f) { f.transcript.reset(); }},
        {"failed", [](Meeting::Fields& f) { f.status = MeetingStatus::failed; }},
    };
    aiDefaults->saveDefaultSelection(qwen);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting meeting = storeMeeting(MeetingStatus::completed, c.change);
        EXPECT_EQ(failureOf([&] { summarize.execute(meeting.id()); }), MeetingFailure::Kind::invalidState);
        EXPECT_EQ(stored(meeting.id()), meeting);
        EXPECT_FALSE(workflow->isBusy(meeting.id()));
    }
    // An unknown id is reported as invalidState too. Both empty lists below show that these checks
    // run before any model lookup or generation.
    EXPECT_EQ(failureOf([&] { summarize.execute(MeetingID::random()); }), MeetingFailure::Kind::invalidState);
    EXPECT_TRUE(registry->lookups().empty());
    EXPECT_TRUE(generator->calls().empty());
}

// Speaker 2 points to a person the library does not hold, so only speaker 1's name is passed.
TEST_F(GenerateMeetingSummaryTest, NamesOnlySpeakersAssignedToExistingPeople) {
    const Person ada = library->addPerson("Ada Lovelace");
    const Meeting meeting = storeMeeting(MeetingStatus::completed, [&](Meeting::Fields& fields) {
        fields.speakerAssignments = {{SpeakerID{1}, ada.id()}, {SpeakerID{2}, PersonID::random()}};
        fields.summaryModelSelection = qwen;
    });
    summarize.execute(meeting.id());
    ASSERT_EQ(generator->calls().size(), 1u);
    EXPECT_EQ(generator->calls()[0].speakerNames, (SpeakerNames{{SpeakerID{1}, "Ada Lovelace"}}));
}

// The generator's gate holds the first request mid-generation, so the second request and the
// rename happen while it runs.
TEST_F(GenerateMeetingSummaryTest, OneSummaryPerMeetingAndChangesMeanwhileSurvive) {
    const Meeting meeting = completedMeeting(qwen);
    generator->gate.close();
    auto running = std::async(std::launch::async, [&] { return summarize.execute(meeting.id()); });
    // Waits until generation has reached the gate, so the meeting is known to be marked busy.
    ASSERT_TRUE(eventually([&] { return generator->gate.arrivals() == 1; }));
    EXPECT_EQ(failureOf([&] { summarize.execute(meeting.id()); }), MeetingFailure::Kind::busy);
    DefaultRenameMeetingUseCase(repository).execute(meeting.id(), "Launch retrospective");
    generator->gate.open();

    const Meeting summarized = running.get();
    // The rename made during generation is kept, so the summary is saved onto the meeting as
    // stored then, not onto the copy read at the start.
    EXPECT_EQ(summarized.title(), "Launch retrospective");
    EXPECT_EQ(summarized.summary()->overview, "We agreed.");
    EXPECT_EQ(stored(meeting.id()), summarized);
    EXPECT_FALSE(workflow->isBusy(meeting.id()));
    EXPECT_EQ(generator->calls().size(), 1u);
}

// The meeting's removed selection falls back to llama, which is recorded before generation and
// stays after the generator throws; the earlier summary is kept too.
TEST_F(GenerateMeetingSummaryTest, RecordedDefaultStaysWhenGenerationFails) {
    aiDefaults->saveDefaultSelection(llama);
    const Meeting meeting = storeMeeting(MeetingStatus::completed, [](Meeting::Fields& fields) {
        fields.summaryModelSelection = removed;
        fields.summary = DiscussionSummary();
        fields.summary->overview = "Earlier summary";
    });
    generator->failure = std::make_exception_ptr(AIFailure::provider("The server closed the connection"));
    EXPECT_THROW(summarize.execute(meeting.id()), AIFailure);
    const Meeting after = stored(meeting.id());
    EXPECT_EQ(after.summaryModelSelection(), llama);
    EXPECT_EQ(after.summary()->overview, "Earlier summary");
    EXPECT_FALSE(workflow->isBusy(meeting.id()));
}

// Transcription marks the meeting busy for summarising, but the block applies to that meeting
// only.
TEST_F(GenerateMeetingSummaryTest, RefusedWhileTheMeetingIsTranscribed) {
    const Meeting meeting = completedMeeting(qwen);
    workflow->beginTranscribing(meeting.id());
    EXPECT_EQ(failureOf([&] { summarize.execute(meeting.id()); }), MeetingFailure::Kind::busy);
    EXPECT_TRUE(generator->calls().empty());
    // Another meeting may be summarised meanwhile.
    EXPECT_NO_THROW(summarize.execute(completedMeeting(qwen).id()));
}

} // namespace
} // namespace kestu
