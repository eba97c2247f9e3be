/*
 * Tests the text helpers behind summaries. One part formats transcript turns into labelled,
 * timestamped lines and skips blank turns. Another formats times as minutes and seconds. The last
 * packs texts into chunks no longer than a bound, measured in user-perceived characters.
 */
#include "kestu/AI/SummaryTranscript.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kestu;

namespace {

// Builds a turn starting at `start` and ending one second later. Each word spans start to start +
// 0.5 with no attribution, and a missing speaker leaves speakerID unset.
TranscriptTurn turn(std::optional<std::int64_t> speaker, double start, std::vector<std::string> words) {
    TranscriptTurn result;
    result.id = UUID::random();
    if (speaker) result.speakerID = SpeakerID{*speaker};
    result.startTime = start;
    result.endTime = start + 1;
    for (auto& word : words) result.words.push_back(AttributedWord{TimedWord{std::move(word), start, start + 0.5}, {}});
    return result;
}

}  // namespace

TEST(SummaryTranscriptLines, LabelsTimestampsAndSkippedTurns) {
    const SpeakerNames names{{SpeakerID{3}, "Sam"}};
    const std::vector<TranscriptTurn> turns = {
        turn(1, 125.7, {"Let's", "begin."}),
        turn(std::nullopt, 0.4, {"Hello"}),
        turn(3, 10, {"Fine"}),
        turn(4, 11, {" ", "\n"}),  // blank: no line
        turn(2, 3725, {"Late"}),
    };
    // Lines keep the input order, not time order. Named speakers use their names, the others
    // "Speaker N", and a missing speaker becomes "Unknown Speaker". Times are truncated: 125.7
    // gives 02:05, and 3725 = 62 × 60 + 5 gives 62:05.
    EXPECT_EQ(summaryTranscriptLines(turns, names),
              (std::vector<std::string>{"[02:05] Speaker 1: Let's begin.", "[00:00] Unknown Speaker: Hello",
                                        "[00:10] Sam: Fine", "[62:05] Speaker 2: Late"}));
    EXPECT_FALSE(summaryTranscriptLine(turns[3], names));
    // Turns that are only whitespace or have no words give no lines at all.
    EXPECT_TRUE(summaryTranscriptLines({turn(1, 0, {"  "}), turn(2, 1, {})}, names).empty());
}

TEST(SummaryTimestamp, WholeMinutesAndSecondsWithoutHours) {
    const std::pair<double, const char*> cases[] = {
        {-2.5, "00:00"},  {0, "00:00"},      {59.99, "00:59"},
        {3600, "60:00"},  {6000, "100:00"},  {std::numeric_limits<double>::quiet_NaN(), "00:00"},
        {-std::numeric_limits<double>::infinity(), "00:00"},
    };
    // Negative, NaN and negative-infinite times clamp to 00:00, fractions are dropped (59.99 gives
    // 00:59), and minutes keep growing past 60 rather than rolling into hours.
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(summaryTimestamp(seconds), expected) << seconds;
}

// Texts are joined with the separator while the total stays within maxLength. A text longer than
// the bound is cut into full-length pieces, and its tail can share a chunk, as in "ij\nx" of
// length 4. Three combining "é" plus "\n" plus one flag come to 5 characters, so they split at 4
// and join at 5.
TEST(ChunkSummaryTexts, GreedyChunksOfBoundedLength) {
    const struct {
        std::vector<std::string> texts;
        std::int64_t maxLength;
        const char* separator;
        std::vector<std::string> expected;
    } cases[] = {
        {{"aaaa", "bb", "cc"}, 8, "\n\n", {"aaaa\n\nbb", "cc"}},
        {{"abcdefghij", "x"}, 4, "\n", {"abcd", "efgh", "ij\nx"}},
        {{"ab", "c"}, 1, "\n", {"a", "b", "c"}},
        {{"abcd"}, 4, "\n", {"abcd"}},  // exactly the length: not cut
        {{}, 10, "\n", {}},
        {{"a", "b", "c"}, 100, "\n\n", {"a\n\nb\n\nc"}},
        // Characters, not bytes: "é" as e + combining acute is one character, a flag is one.
        {{"e\u0301e\u0301e\u0301", "\U0001F1E9\U0001F1EA"}, 4, "\n", {"e\u0301e\u0301e\u0301", "\U0001F1E9\U0001F1EA"}},
        {{"e\u0301e\u0301e\u0301", "\U0001F1E9\U0001F1EA"}, 5, "\n", {"e\u0301e\u0301e\u0301\n\U0001F1E9\U0001F1EA"}},
        {{"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EE\U0001F1F9"}, 2, "\n",
         {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", "\U0001F1EE\U0001F1F9"}},
        // A line break pair is one character and is never split.
        {{"a\r\nb\r\nc"}, 2, "\n", {"a\r\n", "b\r\n", "c"}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(chunkSummaryTexts(testCase.texts, testCase.maxLength, testCase.separator), testCase.expected)
            << testCase.maxLength;
    }
}

TEST(ChunkSummaryTexts, KeepsEveryCharacterInOrderWithinTheBound) {
    std::vector<std::string> texts;
    // Every text is a run of a single letter, 1 to 90 characters long and free of newlines. Byte
    // length therefore equals character length, and stripping '\n' removes only separators.
    for (int i = 0; i < 300; ++i) texts.push_back(std::string(static_cast<size_t>(1 + (i * 37) % 90), char('a' + i % 26)));
    for (const std::int64_t maxLength : {1, 7, 64, 500, 100000}) {
        const auto chunks = chunkSummaryTexts(texts, maxLength, "\n\n");
        std::string joinedChunks;
        for (const auto& chunk : chunks) {
            EXPECT_LE(static_cast<std::int64_t>(chunk.size()), maxLength);
            joinedChunks += chunk;
        }
        std::string joinedTexts;
        for (const auto& text : texts) joinedTexts += text;
        std::erase(joinedChunks, '\n');
        EXPECT_EQ(joinedChunks, joinedTexts) << maxLength;
    }
}
