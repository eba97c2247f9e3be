/*
 * Tests DiscussionSummaryService through a ScriptedRegistry that records every generation request
 * and answers each with a scripted reply, so a test can check both what was sent and what came
 * back. Synthetic transcripts of fixed-length lines drive the chunking. A transcript that fits the
 * character budget derived from the context window goes out as one request. A larger one goes out
 * as segment requests whose briefs are merged by consolidation passes. Other tests cover refusal
 * before any request, rejection of malformed replies, normalisation of the final brief, registry
 * failures and the compact JSON form of SummaryPayload.
 */
#include "kestu/AI/DiscussionSummaryService.h"

#include "AITestSupport.h"
#include "kestu/Model/MeetingFailure.h"

#include <gtest/gtest.h>

using namespace kestu;
using kestu::testing::ScriptedRegistry;
using kestu::testing::failureOf;

namespace {

const AIProviderID ollama("ollama");
const AIModelID llama("llama3.2:3b");
// A valid reply in the snake_case keys the service parses; the Fixture answers every request with
// it unless a test replaces the reply.
const char* smallBrief = R"({"overview":"Brief","key_points":["k"],"decisions":[],"action_items":[]})";

// One turn of speaker 1 at 0 s whose line ("[00:00] Speaker 1: " + text) has exactly `length`
// characters.
TranscriptTurn turnWithLineLength(size_t length, char fill = 'x') {
    TranscriptTurn turn;
    turn.id = UUID::random();
    turn.speakerID = SpeakerID{1};
    // Subtracting the 19-character prefix leaves the word, so `length` must be at least 19; a
    // length of 40 gives 21 characters of fill.
    turn.words.push_back(AttributedWord{TimedWord{std::string(length - 19, fill), 0, 1}, {}});
    return turn;
}

Transcript transcriptOf(size_t lines, size_t lineLength) {
    Transcript transcript;
    // Each line is filled with its own letter, cycling from a to z, so lines that reach a chunk
    // out of order or cut at another point would not compare equal.
    for (size_t i = 0; i < lines; ++i) transcript.turns.push_back(turnWithLineLength(lineLength, char('a' + i % 26)));
    return transcript;
}

struct Fixture {
    std::shared_ptr<ScriptedRegistry> registry = std::make_shared<ScriptedRegistry>();
    // The clock is fixed so generatedAt can be compared exactly, and the registry is shared so
    // every request the service sends stays visible through `registry`.
    DiscussionSummaryService service{registry, [] { return Date(1'700'000'000); }};

    Fixture() {
        // Every request gets the small brief by default; tests that need other replies overwrite
        // this function.
        registry->reply = [](const AIGenerationRequest&) { return std::string(smallBrief); };
    }
    DiscussionSummary summarize(const Transcript& transcript, const SpeakerNames& names = {}) {
        return service.generateSummary(transcript, names, ollama, llama);
    }
    std::vector<std::string> instructions() const {
        std::vector<std::string> result;
        for (const auto& request : registry->requests) {
            // Message 1 is the user message; its text up to the first blank line is the
            // instruction and the material follows the "\n\n". at(1) throws if a request carries
            // fewer than two messages.
            const std::string& user = request.messages.at(1).content;
            result.push_back(user.substr(0, user.find("\n\n")));
        }
        return result;
    }
};

std::string briefWithOverview(size_t length) {
    SummaryPayload payload;
    // An encoded brief is 64 characters longer than its overview, so briefWithOverview(1800)
    // yields 1864 characters.
    payload.overview = std::string(length, 'o');
    return payload.encode();
}

}  // namespace

TEST(DiscussionSummaryService, ChunkBudgetFollowsTheContextWindow) {
    const struct {
        std::optional<std::int64_t> reported;
        std::int64_t context;
        std::int64_t budget;
    } cases[] = {
        {std::nullopt, 8192, 18432}, {4096, 4096, 6144}, {32768, 16384, 43008}, {3073, 3073, 3075},
        {3072, 3072, 3072},          {3000, 3000, 2856}, {2049, 2049, 3},       {2048, 2048, 1},
        {0, 0, 1},                   {-5, -5, 1},
    };
    // Every row fits budget = max(1, 3 × (context − 2048)): 4096 gives 3 × 2048 = 6144, 3000 gives
    // 3 × 952 = 2856, and 2048 or less gives the floor of 1. A missing report assumes 8192, 32768
    // is cut to 16384 before the budget is taken, and zero or negative reports pass through
    // unchanged.
    for (const auto& testCase : cases) {
        EXPECT_EQ(DiscussionSummaryService::assumedContextWindow(testCase.reported), testCase.context);
        EXPECT_EQ(DiscussionSummaryService::chunkBudget(testCase.context), testCase.budget);
    }
}

TEST(DiscussionSummaryService, RequestsPerTranscriptSize) {
    const std::string one = DiscussionSummaryService::oneChunkInstruction;
    const std::string segment = DiscussionSummaryService::segmentInstruction;
    const std::string consolidation = DiscussionSummaryService::consolidationInstruction;
    const struct {
        const char* name;
        std::optional<std::int64_t> context;
        Transcript transcript;
        std::vector<std::string> instructions;
    } cases[] = {
        {"one short line", std::nullopt, transcriptOf(1, 40), {one}},
        {"exactly the default budget", std::nullopt, transcriptOf(1, 18432), {one}},
        {"one character over it", std::nullopt, transcriptOf(1, 18433), {segment, segment, consolidation}},
        {"lines filling three chunks", 4096, transcriptOf(90, 200), {segment, segment, segment, consolidation}},
        {"ten chunks of a large context", 32768, transcriptOf(10, 43008), std::vector<std::string>(10, segment)},
    };
    // With 4096 tokens the budget is 6144, and lines are joined by "\n\n", so n lines of 200 take
    // 202n − 2 characters: 30 lines take 6058 and 31 take 6260, hence 90 lines make three chunks.
    // A single 18433-character line, one over the 18432 default, is still split into two segments.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh fixture per case keeps one case's recorded requests out of the next.
        Fixture fixture;
        fixture.registry->contextWindowTokens = testCase.context;
        fixture.summarize(testCase.transcript);
        auto expected = testCase.instructions;
        // The ten-chunk row also ends with a consolidation, making eleven requests; with a 32768
        // report the budget is 43008, so each 43008-character line fills one chunk.
        if (expected.size() == 10) expected.push_back(consolidation);
        EXPECT_EQ(fixture.instructions(), expected);

        const auto context = DiscussionSummaryService::assumedContextWindow(testCase.context);
        const auto budget = DiscussionSummaryService::chunkBudget(context);
        for (const auto& request : fixture.registry->requests) {
            EXPECT_EQ(request.modelID, llama);
            ASSERT_EQ(request.messages.size(), 2u);
            EXPECT_EQ(request.messages[0], (AIMessage{AIMessageRole::system, DiscussionSummaryService::systemPrompt}));
            EXPECT_EQ(request.messages[1].role, AIMessageRole::user);
            EXPECT_EQ(request.responseFormat, AIResponseFormat::jsonSchema(DiscussionSummaryService::responseSchema()));
            EXPECT_EQ(request.temperature, 0.2);
            EXPECT_EQ(request.contextWindowTokens, context);
            const std::string& user = request.messages[1].content;
            // Only the material after the instruction counts against the budget, for segment and
            // consolidation requests alike.
            const auto material = user.substr(user.find("\n\n") + 2);
            EXPECT_LE(static_cast<std::int64_t>(material.size()), budget);
        }
    }
}

TEST(DiscussionSummaryService, ChunksCarryTheLinesInOrder) {
    Fixture fixture;
    fixture.registry->contextWindowTokens = 4096;  // 6144 characters
    const Transcript transcript = transcriptOf(90, 200);
    fixture.summarize(transcript);
    std::string sent;
    for (const auto& request : fixture.registry->requests) {
        const std::string& user = request.messages[1].content;
        // Only segment requests carry transcript lines; adding "\n\n" back after each chunk must
        // rebuild the joined lines exactly, so chunk boundaries fall on line separators and no
        // line is dropped, cut or reordered.
        if (user.starts_with(DiscussionSummaryService::segmentInstruction)) sent += user.substr(user.find("\n\n") + 2) + "\n\n";
    }
    std::string lines;
    for (const auto& line : summaryTranscriptLines(transcript.turns, {})) lines += line + "\n\n";
    EXPECT_EQ(sent, lines);
}

TEST(DiscussionSummaryService, ConsolidatesBriefsGroupByGroup) {
    Fixture fixture;
    fixture.registry->contextWindowTokens = 4096;  // budget 6144
    const std::string large = briefWithOverview(1800);  // three fit in a group, four do not
    fixture.registry->reply = [&](const AIGenerationRequest& request) {
        const bool segmentRequest = request.messages[1].content.starts_with(DiscussionSummaryService::segmentInstruction);
        return segmentRequest ? large : std::string(smallBrief);
    };
    // Each 6000-character line fits the 6144 budget alone, but two joined take 12002, so four
    // lines make four segments.
    fixture.summarize(transcriptOf(4, 6000));  // one chunk per line

    const auto& requests = fixture.registry->requests;
    ASSERT_EQ(requests.size(), 7u);  // four segments, two groups, one final consolidation
    const std::string prefix = std::string(DiscussionSummaryService::consolidationInstruction) + "\n\n";
    // Briefs are grouped in order: three 1864-character briefs joined by "\n" take 5594 characters
    // and a fourth would make 7459, so the second group holds the last brief alone and is still
    // sent.
    EXPECT_EQ(requests[4].messages[1].content, prefix + large + "\n" + large + "\n" + large);
    EXPECT_EQ(requests[5].messages[1].content, prefix + large);
    // The final pass gets the two group replies decoded and encoded again, so the scripted small
    // brief appears in SummaryPayload's sorted compact form.
    const std::string compact = SummaryPayload::decode(smallBrief)->encode();
    EXPECT_EQ(requests[6].messages[1].content, prefix + compact + "\n" + compact);
}

// A pass whose groups would each hold a single brief cannot make progress: it fails before its
// requests are sent. A pass that merges only one pair is progress and is sent.
TEST(DiscussionSummaryService, ConsolidationPassThatMergesNothingFailsBeforeItsRequests) {
    const struct {
        const char* name;
        std::vector<size_t> segmentBriefs;  // brief lengths
        size_t consolidatedBrief;           // the length of every consolidated brief
        size_t consolidationRequests;
        bool succeeds;
    } cases[] = {
        {"no two briefs fit a group", {3100, 3100, 3100, 3100}, 3100, 0, false},
        // Five briefs become four, which no longer pair.
        {"only one pair fits", {3100, 3000, 3100, 3100, 3100}, 3100, 4, false},
        // Three briefs become two, which pair.
        {"one pair, then the other", {3000, 3000, 3100}, 3000, 3, true},
    };
    // With budget 6144 and a one-character separator, two 3100-character briefs take 6201 and
    // never pair, while 3100 + 3000 take 6101 and two 3000s take 6001. In the middle row the first
    // pass merges one pair in four requests, after which four 3100s cannot pair. In the last row
    // two requests leave two 3000s, which a third request merges.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Fixture fixture;
        fixture.registry->contextWindowTokens = 4096;  // budget 6144
        size_t reply = 0;
        const size_t segments = testCase.segmentBriefs.size();
        fixture.registry->reply = [&](const AIGenerationRequest&) {
            // The first `segments` replies answer the segment requests in order; every later reply
            // stands for a consolidated brief.
            const size_t length = reply < segments ? testCase.segmentBriefs[reply] : testCase.consolidatedBrief;
            ++reply;
            return briefWithOverview(length - 64);  // the rest of the brief is 64 characters
        };
        if (testCase.succeeds) {
            EXPECT_NO_THROW(fixture.summarize(transcriptOf(segments, 6000)));
        } else {
            EXPECT_EQ(failureOf<AIFailure>([&] { fixture.summarize(transcriptOf(segments, 6000)); }),
                      AIFailure::invalidResponse());
        }
        auto expected = std::vector<std::string>(segments, DiscussionSummaryService::segmentInstruction);
        expected.insert(expected.end(), testCase.consolidationRequests, DiscussionSummaryService::consolidationInstruction);
        EXPECT_EQ(fixture.instructions(), expected);
    }
}

// A context of 3072 tokens or less cannot consolidate two compact briefs: a transcript of several
// chunks is refused before any request, while one that fits a single chunk is summarised.
TEST(DiscussionSummaryService, SmallContextSummarisesOnlyATranscriptOfOneChunk) {
    const std::string one = DiscussionSummaryService::oneChunkInstruction;
    const struct {
        std::int64_t context;
        size_t lineLength;  // of one line
        bool summarised;
    } cases[] = {
        {3072, 3072, true}, {3072, 3073, false}, {3000, 2856, true}, {3000, 2857, false},
        {2049, 20, false},  {2048, 20, false},   {1024, 20, false},  {0, 20, false},     {-5, 20, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.context);
        SCOPED_TRACE(testCase.lineLength);
        Fixture fixture;
        fixture.registry->contextWindowTokens = testCase.context;
        // One line per case: at 3072 tokens the budget is 3072 and at 3000 it is 2856, so those
        // lengths are the largest that still form one chunk; at 2049 or below the budget is 3 or
        // 1, which no 20-character line fits.
        const Transcript transcript = transcriptOf(1, testCase.lineLength);
        if (testCase.summarised) {
            EXPECT_EQ(fixture.summarize(transcript).overview, "Brief");
            EXPECT_EQ(fixture.instructions(), std::vector<std::string>{one});
        } else {
            EXPECT_EQ(failureOf<AIFailure>([&] { fixture.summarize(transcript); }), AIFailure::invalidResponse());
            EXPECT_TRUE(fixture.registry->requests.empty());
        }
    }
}

TEST(DiscussionSummaryService, TranscriptWithoutSpeechFailsBeforeAnyRequest) {
    Fixture fixture;
    Transcript blank;
    TranscriptTurn turn;
    // One turn holds only blanks and the other has no words at all, so whitespace-only words count
    // as no speech.
    turn.words.push_back(AttributedWord{TimedWord{"  ", 0, 1}, {}});
    blank.turns = {turn, TranscriptTurn{}};
    for (const Transcript& transcript : {Transcript{}, blank}) {
        // The refusal is a MeetingFailure rather than an AIFailure, and the same one for both
        // transcripts.
        EXPECT_EQ(failureOf<MeetingFailure>([&] { fixture.summarize(transcript); }),
                  MeetingFailure::summary("The transcript does not contain any speech"));
    }
    EXPECT_TRUE(fixture.registry->requests.empty());
}

TEST(DiscussionSummaryService, UnreadableRepliesAreInvalidResponses) {
    // Each reply is rejected as a whole. A fenced or prose-wrapped object is not extracted, and a
    // missing action_items key or a field of the wrong type fails. So do an action item without a
    // task or with a non-string assignee, and a top-level array. A blank overview fails even when
    // the key points carry content.
    const char* replies[] = {
        "not json",
        "```json\n{\"overview\":\"o\",\"key_points\":[],\"decisions\":[],\"action_items\":[]}\n```",
        "Here it is: {\"overview\":\"o\",\"key_points\":[],\"decisions\":[],\"action_items\":[]}",
        R"({"overview":"o","key_points":[],"decisions":[]})",
        R"({"overview":"o","key_points":"k","decisions":[],"action_items":[]})",
        R"({"overview":"o","key_points":[1],"decisions":[],"action_items":[]})",
        R"({"overview":"o","key_points":[],"decisions":[],"action_items":[{"assignee":"A"}]})",
        R"({"overview":"o","key_points":[],"decisions":[],"action_items":[{"task":"t","assignee":5}]})",
        R"(["overview"])",
        R"({"overview":"   ","key_points":["a real point"],"decisions":[],"action_items":[]})",
    };
    for (const char* reply : replies) {
        Fixture fixture;
        fixture.registry->reply = [&](const AIGenerationRequest&) { return std::string(reply); };
        EXPECT_EQ(failureOf<AIFailure>([&] { fixture.summarize(transcriptOf(1, 50)); }), AIFailure::invalidResponse())
            << reply;
    }
}

TEST(DiscussionSummaryService, NormalizesTheFinalBrief) {
    Fixture fixture;
    // The reply mixes padding, blank entries, nulls and unknown keys ("extra", "mood"); the
    // unknown keys are ignored rather than rejected.
    fixture.registry->reply = [](const AIGenerationRequest&) {
        return std::string(R"({"overview":"  We met.\n","key_points":[" First ","",""," "],"decisions":["\tShip it "],
            "action_items":[{"task":" ","assignee":"Ann","due_date":null},
                            {"task":"Write notes","assignee":" ","due_date":" Friday "},
                            {"task":"Call Bo","assignee":null},
                            {"task":"Book room","extra":"ignored"}],"mood":"good"})");
    };
    const SpeakerNames names{{SpeakerID{1}, "Ann"}};
    const auto summary = fixture.summarize(transcriptOf(1, 50), names);
    EXPECT_EQ(summary.overview, "We met.");
    EXPECT_EQ(summary.keyPoints, (std::vector<std::string>{"First"}));
    EXPECT_EQ(summary.decisions, (std::vector<std::string>{"Ship it"}));
    // The first action item is dropped because its task is blank, even though it names Ann. A
    // blank assignee becomes absent, the due date is trimmed, and a null assignee or a missing due
    // date stays absent.
    ASSERT_EQ(summary.actionItems.size(), 3u);
    EXPECT_EQ(summary.actionItems[0].task, "Write notes");
    EXPECT_FALSE(summary.actionItems[0].assignee);
    EXPECT_EQ(summary.actionItems[0].dueDate, "Friday");
    EXPECT_EQ(summary.actionItems[1].task, "Call Bo");
    EXPECT_FALSE(summary.actionItems[1].assignee);
    EXPECT_FALSE(summary.actionItems[1].dueDate);
    EXPECT_EQ(summary.generatedAt, Date(1'700'000'000));
    EXPECT_EQ(summary.providerID, "ollama");
    EXPECT_EQ(summary.modelID, "llama3.2:3b");
    // Speaker 1 appears under the given name in the prompt lines.
    EXPECT_NE(fixture.registry->requests[0].messages[1].content.find("] Ann: "), std::string::npos);

    const auto again = fixture.summarize(transcriptOf(1, 50), names);
    // Action item ids are generated on each call, so identical replies still give distinct ids.
    EXPECT_NE(again.actionItems[0].id, summary.actionItems[0].id);
}

TEST(DiscussionSummaryService, RegistryFailuresPassUnchanged) {
    Fixture modelMissing;
    // The exception stored in modelFailure reaches the caller as the same AIFailure.
    modelMissing.registry->modelFailure = std::make_exception_ptr(AIFailure::modelUnavailable(llama));
    EXPECT_EQ(failureOf<AIFailure>([&] { modelMissing.summarize(transcriptOf(1, 50)); }), AIFailure::modelUnavailable(llama));

    Fixture generationFails;
    generationFails.registry->reply = [](const AIGenerationRequest&) -> std::string {
        throw AIFailure::provider("Ollama could not complete the request. model not found");
    };
    EXPECT_EQ(failureOf<AIFailure>([&] { generationFails.summarize(transcriptOf(1, 50)); }),
              AIFailure::provider("Ollama could not complete the request. model not found"));

    Fixture unknownProvider;
    // The `apple` provider id is refused as providerUnavailable here.
    const AIProviderID apple("apple");
    EXPECT_EQ(failureOf<AIFailure>([&] { unknownProvider.service.generateSummary(transcriptOf(1, 50), {}, apple, llama); }),
              AIFailure::providerUnavailable(apple));
}

TEST(SummaryPayload, EncodesSortedCompactJsonWithoutAbsentValues) {
    SummaryPayload payload;
    payload.overview = "O";
    payload.keyPoints = {"k"};
    payload.actionItems = {{"t", std::nullopt, "Friday"}, {"u", "Ann", std::nullopt}};
    // Keys come out sorted with no whitespace, and absent optionals are left out rather than
    // written as null, while empty arrays such as decisions are kept.
    EXPECT_EQ(payload.encode(),
              R"({"action_items":[{"due_date":"Friday","task":"t"},{"assignee":"Ann","task":"u"}],"decisions":[],"key_points":["k"],"overview":"O"})");
    // Decoding the encoded text gives back an equal payload.
    EXPECT_EQ(SummaryPayload::decode(payload.encode()), payload);
}
