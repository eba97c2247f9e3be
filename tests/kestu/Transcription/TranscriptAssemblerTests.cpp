/*
 * Checks how TranscriptAssembler turns timed words and speaker intervals into turns. The tests
 * cover which words are dropped, how each word's speaker attributions are ranked by overlap, and
 * how consecutive words with the same leading speaker are grouped. They also check the order of
 * words and that turn ids differ between runs while everything else stays equal. Small helpers
 * build words and intervals and flatten a transcript into shapes that compare directly.
 */
#include "kestu/Transcription/TranscriptAssembler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestu;

namespace {

TimedWord word(std::string text, double start, double end) { return TimedWord{std::move(text), start, end}; }
SpeakerInterval interval(std::int64_t speaker, double start, double end) {
    return SpeakerInterval{SpeakerID{speaker}, start, end};
}

// Each turn as (speaker or 0 for none, word texts).
std::vector<std::pair<std::int64_t, std::vector<std::string>>> shape(const Transcript& t) {
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> out;
    for (const auto& turn : t.turns) {
        std::vector<std::string> texts;
        for (const auto& w : turn.words) texts.push_back(w.word.text);
        // A turn without a speaker is written as 0, so no test here can use speaker 0 for a real
        // speaker without the two looking alike.
        out.emplace_back(turn.speakerID ? turn.speakerID->rawValue : 0, texts);
    }
    return out;
}

// Keeps the attributions in their ranked order, so a test can check the ranking and that the first
// entry is the turn's speaker.
std::vector<std::pair<std::int64_t, double>> attributionsOf(const AttributedWord& w) {
    std::vector<std::pair<std::int64_t, double>> out;
    for (const auto& a : w.attributions) out.emplace_back(a.speakerID.rawValue, a.overlapDuration);
    return out;
}

// NaN makes a start or end time that cannot be compared, used to test words and intervals that
// have to be dropped.
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(TranscriptAssembler, WordsThatCannotBePlacedGiveNoTurns) {
    TranscriptAssembler assembler;
    // No words give no turns, even with a usable speaker interval.
    EXPECT_TRUE(assembler.assemble({}, {interval(1, 0, 5)}).turns.empty());
    // Each of these words is dropped: empty text, an end before its start (2 to 1), or a NaN start
    // or end, so nothing is left to form a turn.
    EXPECT_TRUE(assembler.assemble({word("", 0, 1), word("late", 2, 1), word("nan", nan, 1), word("nan2", 0, nan)},
                                   {interval(1, 0, 5)})
                    .turns.empty());
}

TEST(TranscriptAssembler, WithoutUsableIntervalsAllWordsFormOneTurnWithoutSpeaker) {
    TranscriptAssembler assembler;
    // No interval can be used: one has zero length (1 to 1), one is reversed (3 to 2) and one
    // starts at NaN. So no word gets an attribution, yet every word stays.
    auto t = assembler.assemble({word("a", 0, 1), word(" ", 1, 2), word("b", 2, 2)},
                                {interval(1, 1, 1), interval(2, 3, 2), interval(3, nan, 4)});
    ASSERT_EQ(t.turns.size(), 1u);
    EXPECT_FALSE(t.turns[0].speakerID);
    EXPECT_EQ(t.turns[0].words.size(), 3u);  // a word of one space and one of zero length are kept
    for (const auto& w : t.turns[0].words) EXPECT_TRUE(w.attributions.empty());
}

TEST(TranscriptAssembler, AttributionRanking) {
    struct Case {
        const char* name;
        std::vector<SpeakerInterval> intervals;
        std::vector<std::pair<std::int64_t, double>> expected;
    } cases[] = {
        {"equal overlap: earlier interval start wins", {interval(2, 1.5, 3.0), interval(1, 0.0, 1.5)}, {{1, 0.5}, {2, 0.5}}},
        {"equal overlap and start: smaller speaker wins", {interval(3, 1.2, 1.7), interval(2, 1.2, 1.7)}, {{2, 0.5}, {3, 0.5}}},
        {"overlaps of one speaker add up", {interval(2, 1.0, 1.4), interval(1, 1.0, 1.2), interval(1, 1.6, 1.9)}, {{1, 0.5}, {2, 0.4}}},
        {"an interval that only touches the word adds nothing", {interval(1, 0.0, 1.0), interval(2, 2.0, 3.0)}, {}},
        {"larger overlap wins over earlier start", {interval(1, 0.0, 1.1), interval(2, 1.1, 5.0)}, {{2, 0.9}, {1, 0.1}}},
    };
    TranscriptAssembler assembler;
    for (const Case& c : cases) {
        // The word spans 1.0 to 2.0, so each overlap is the part of an interval inside that span.
        // For example, speaker 1 from 0.0 to 1.1 overlaps 0.1 and speaker 2 from 1.1 to 5.0
        // overlaps 0.9, so speaker 2 ranks first.
        auto t = assembler.assemble({word("w", 1.0, 2.0)}, c.intervals);
        ASSERT_EQ(t.turns.size(), 1u) << c.name;
        auto got = attributionsOf(t.turns[0].words[0]);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.expected[i].first) << c.name;
            // A tolerance is needed because overlaps come from subtracting doubles; 1.1 minus 1.0,
            // for example, is not exactly 0.1.
            EXPECT_NEAR(got[i].second, c.expected[i].second, 1e-9) << c.name;
        }
        // The turn's speaker is the top-ranked attribution, and a word with no attribution leaves
        // the turn without a speaker.
        if (!c.expected.empty()) {
            EXPECT_EQ(t.turns[0].speakerID, SpeakerID{c.expected[0].first}) << c.name;
        } else {
            EXPECT_FALSE(t.turns[0].speakerID) << c.name;
        }
    }
}

TEST(TranscriptAssembler, ConsecutiveWordsOfOneLeadingSpeakerFormTurns) {
    // Leading speakers 1, 1, none, none, 2, 1.
    std::vector<TimedWord> words = {word("a", 0, 1), word("b", 1, 2), word("c", 2.2, 2.4), word("d", 2.5, 2.6),
                                    word("e", 3, 4), word("f", 5, 6)};
    // c (2.2 to 2.4) and d (2.5 to 2.6) lie outside every interval, so they share one turn without
    // a speaker. f returns to speaker 1 but opens a new turn because e broke the run.
    std::vector<SpeakerInterval> intervals = {interval(1, 0, 2), interval(2, 3, 4), interval(1, 5, 6)};
    auto t = TranscriptAssembler{}.assemble(words, intervals);
    using Shape = decltype(shape(t));
    EXPECT_EQ(shape(t), (Shape{{1, {"a", "b"}}, {0, {"c", "d"}}, {2, {"e"}}, {1, {"f"}}}));
    // Turn times come from the words: the first word's start 0 and the last word's end 2.
    EXPECT_EQ(t.turns[0].startTime, 0);
    EXPECT_EQ(t.turns[0].endTime, 2);
    EXPECT_EQ(t.turns[2].startTime, 3);
    EXPECT_EQ(t.turns[2].endTime, 4);
}

TEST(TranscriptAssembler, AZeroLengthWordOpensATurnWithoutSpeaker) {
    // b has zero length, so it overlaps nothing even inside speaker 1's interval. It gets no
    // speaker and splits a and c into separate turns.
    auto t = TranscriptAssembler{}.assemble({word("a", 0, 1), word("b", 1.5, 1.5), word("c", 2, 3)}, {interval(1, 0, 3)});
    using Shape = decltype(shape(t));
    EXPECT_EQ(shape(t), (Shape{{1, {"a"}}, {0, {"b"}}, {1, {"c"}}}));
}

TEST(TranscriptAssembler, ATurnEndsWithItsLastWordsEnd) {
    // After sorting by start, "short" comes last, so the turn ends at its end 2 rather than at the
    // larger end 5 of "long".
    auto t = TranscriptAssembler{}.assemble({word("long", 0, 5), word("short", 1, 2)}, {interval(1, 0, 5)});
    ASSERT_EQ(t.turns.size(), 1u);
    EXPECT_EQ(t.turns[0].startTime, 0);
    EXPECT_EQ(t.turns[0].endTime, 2);
}

TEST(TranscriptAssembler, WordsAreSortedByStartThenEndKeepingTheOrderOfEqualOnes) {
    // x1 and x2 have equal start and end and keep their input order; wide shares their start but
    // ends later, so it follows them. With no intervals, all words form one turn without a
    // speaker.
    auto t = TranscriptAssembler{}.assemble(
        {word("late", 3, 4), word("x1", 1, 2), word("wide", 1, 3), word("x2", 1, 2), word("early", 0, 1)}, {});
    using Shape = decltype(shape(t));
    EXPECT_EQ(shape(t), (Shape{{0, {"early", "x1", "x2", "wide", "late"}}}));
}

TEST(TranscriptAssembler, SameInputGivesEqualTurnsExceptForTheirIds) {
    std::vector<TimedWord> words = {word("a", 0, 1), word("b", 1, 2)};
    std::vector<SpeakerInterval> intervals = {interval(1, 0, 1), interval(2, 1, 2)};
    auto first = TranscriptAssembler{}.assemble(words, intervals);
    auto second = TranscriptAssembler{}.assemble(words, intervals);
    ASSERT_EQ(first.turns.size(), 2u);
    ASSERT_EQ(second.turns.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Each assembly makes fresh turn ids. Copying them across lets the rest of the transcripts
        // be compared whole.
        EXPECT_NE(first.turns[i].id, second.turns[i].id);
        second.turns[i].id = first.turns[i].id;
    }
    EXPECT_EQ(first, second);
    EXPECT_NE(first.turns[0].id, first.turns[1].id);
}

}  // namespace
