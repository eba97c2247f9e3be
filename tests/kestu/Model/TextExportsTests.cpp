/*
 * Checks the plain text and Markdown made from meetings. formatClockDuration turns seconds into
 * clock text. Turn blocks get a timestamp and a speaker label, looked up through the meeting's
 * speaker assignments and a map of known names. Plain text joins the non-blank blocks, and the
 * Markdown summary writes its sections in a fixed order, skipping empty lists.
 */
#include "kestu/Model/TextExports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestu {
namespace {

TEST(ClockTextTest, FormatsMinutesAndHours) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Below an hour the form is MM:SS; from an hour on it is HH:MM:SS, with hours unbounded
    // (100:00:00). Fractions are truncated: 59.9 gives 00:59, and 75.4 gives 01:15. Negatives and
    // values of 2^53 or more read as 00:00. At 2^53-1, dividing by 3600 gives 2501999792983 hours
    // with 2191 seconds left, which is 36:31.
    const Case cases[] = {
        {0, "00:00"},          {59.9, "00:59"},       {60, "01:00"},         {3599.99, "59:59"},
        {3600, "01:00:00"},    {3661, "01:01:01"},    {360000, "100:00:00"}, {-5, "00:00"},
        {-0.5, "00:00"},       {-0.0, "00:00"},       {75.4, "01:15"},
        // What is no duration reads as zero, as the views' clocks show it.
        {std::nan(""), "00:00"},
        {-std::numeric_limits<double>::infinity(), "00:00"},
        {std::numeric_limits<double>::infinity(), "00:00"},
        {1e300, "00:00"},
        {9223372036854775807.0, "00:00"},
        {9007199254740992.0, "00:00"},
        // The largest count of whole seconds a double holds still reads as a duration.
        {9007199254740991.0, "2501999792983:36:31"},
    };
    // The seconds value is streamed on failure to show which case broke.
    for (const Case& c : cases) EXPECT_EQ(formatClockDuration(c.seconds), c.text) << c.seconds;
}

class TranscriptTextTest : public ::testing::Test {
protected:
    // Builds a turn lasting one second with an optional speaker. Each word is timed at the turn
    // start and has no attributions.
    static TranscriptTurn turn(std::optional<std::int64_t> speaker, double start, std::vector<std::string> words) {
        TranscriptTurn t{UUID::random(), std::nullopt, start, start + 1, {}};
        if (speaker) t.speakerID = SpeakerID{*speaker};
        for (auto& word : words) t.words.push_back({{word, start, start}, {}});
        return t;
    }

    // A minimal meeting: only the id, title, transcript and assignments are given.
    Meeting meetingWith(std::optional<Transcript> transcript, std::vector<SpeakerAssignment> assignments = {}) {
        return Meeting({.id = MeetingID::random(), .title = "M", .transcript = std::move(transcript),
                        .speakerAssignments = std::move(assignments)});
    }

    // ada is a known person; absent is an id with no Person behind it, used to test a dangling
    // assignment.
    const Person ada = Person::create(PersonID::random(), "Ada Lovelace");
    const PersonID absent = PersonID::random();
};

TEST_F(TranscriptTextTest, TurnBlockLabels) {
    const TranscriptTurn t = turn(2, 75.4, {"Hello", "!"});
    const std::unordered_map<PersonID, std::string> names = {{ada.id(), ada.fullName()}};
    // Words are joined with no separator ("Hello" + "!"), and the timestamp uses the clock format
    // (75.4 gives [01:15]).
    EXPECT_EQ(transcriptTurnBlock(t, meetingWith(std::nullopt), names), "[01:15] Speaker 2\nHello!");
    EXPECT_EQ(transcriptTurnBlock(t, meetingWith(std::nullopt, {{SpeakerID{2}, ada.id()}}), names),
              "[01:15] Ada Lovelace\nHello!");
    // An assignment to an id missing from the names map falls back to "Speaker N".
    EXPECT_EQ(transcriptTurnBlock(t, meetingWith(std::nullopt, {{SpeakerID{2}, absent}}), names),
              "[01:15] Speaker 2\nHello!");
    // A turn without a speaker id reads as "Unknown Speaker", even when assignments exist.
    EXPECT_EQ(transcriptTurnBlock(turn(std::nullopt, 0, {"x"}), meetingWith(std::nullopt, {{SpeakerID{2}, ada.id()}}), names),
              "[00:00] Unknown Speaker\nx");
    // A turn whose words are all blank yields no block at all.
    EXPECT_EQ(transcriptTurnBlock(turn(1, 0, {" ", ""}), meetingWith(std::nullopt), names), std::nullopt);
}

TEST_F(TranscriptTextTest, PlainTextJoinsBlocksWithOneEmptyLine) {
    const Transcript transcript{{turn(1, 0, {"First"}), turn(1, 3, {"  "}), turn(2, 3661, {"Second", "."})}};
    // The blank middle turn is dropped without leaving an extra empty line. Speaker 2 is named
    // through ada's assignment, and 3661 seconds shows as 01:01:01.
    EXPECT_EQ(transcriptPlainText(meetingWith(transcript, {{SpeakerID{2}, ada.id()}}), {ada}),
              "[00:00] Speaker 1\nFirst\n\n[01:01:01] Ada Lovelace\nSecond.");
    // A missing transcript, a transcript of only blank turns, and an empty one all give empty
    // text.
    EXPECT_EQ(transcriptPlainText(meetingWith(std::nullopt), {ada}), "");
    EXPECT_EQ(transcriptPlainText(meetingWith(Transcript{{turn(1, 0, {" "})}}), {}), "");
    EXPECT_EQ(transcriptPlainText(meetingWith(Transcript{}), {}), "");
}

TEST(SummaryMarkdownTest, SectionsInOrderWithoutEmptyOnes) {
    DiscussionSummary summary{"O", {"K1", "K2"}, {}, {{UUID::random(), "T", "A", std::nullopt}}, Date(), "p", "m"};
    // The sections come in the order Overview, Key Points, Decisions, Action Items, joined by
    // blank lines. The empty Decisions list is left out entirely.
    EXPECT_EQ(summaryMarkdown(summary),
              "## Overview\n\nO\n\n## Key Points\n\n- K1\n- K2\n\n## Action Items\n\n- [ ] T\n  - Assignee: A");

    DiscussionSummary onlyOverview{"", {}, {}, {}, Date(), "p", "m"};
    // The Overview heading is kept even when its text is empty.
    EXPECT_EQ(summaryMarkdown(onlyOverview), "## Overview\n\n");

    DiscussionSummary all{"O", {"line\nbreak # hash"}, {"D"}, {{UUID::random(), "T", std::nullopt, "Friday"},
                                                             {UUID::random(), "U", "", ""}},
                          Date(), "p", "m"};
    // Item text is not escaped, so the newline and '#' pass through. An empty assignee or due date
    // is still printed, while a nullopt one is left out.
    EXPECT_EQ(summaryMarkdown(all), "## Overview\n\nO\n\n## Key Points\n\n- line\nbreak # hash\n\n## Decisions\n\n- D"
                                    "\n\n## Action Items\n\n- [ ] T\n  - Due: Friday\n- [ ] U\n  - Assignee: \n  - Due: ");
}

TEST(SummaryMarkdownTest, Pieces) {
    // A single section and a single action item render without surrounding blank lines, and an
    // item with neither assignee nor due date is just its checkbox line.
    EXPECT_EQ(summaryMarkdownSection("Decisions", {"a", "b"}), "## Decisions\n\n- a\n- b");
    EXPECT_EQ(actionItemMarkdown({UUID::random(), "Call", std::nullopt, "Monday"}), "- [ ] Call\n  - Due: Monday");
    EXPECT_EQ(actionItemMarkdown({UUID::random(), "Call", std::nullopt, std::nullopt}), "- [ ] Call");
}

} // namespace
} // namespace kestu
