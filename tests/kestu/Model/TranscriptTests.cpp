#include "kestu/Model/Transcript.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace kestu {
namespace {

TranscriptTurn turnOf(const std::vector<std::string>& words) {
    TranscriptTurn turn;
    turn.id = UUID::random();
    double t = 0;
    for (const std::string& word : words) {
        turn.words.push_back({{word, t, t + 0.5}, {}});
        t += 0.5;
    }
    return turn;
}

TEST(TranscriptTurnTextTest, JoinsWordsByThePunctuationRules) {
    struct Case {
        std::vector<std::string> words;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{"", "  ", "\n\t"}, ""},
        {{"Hello", ",", "world", "!"}, "Hello, world!"},
        {{"(", "see", "below", ")"}, "(see below)"},
        {{"[", "laughs", "]"}, "[laughs]"},
        {{"{", "x", "}"}, "{x}"},
        {{"50", "%"}, "50%"},
        {{"Note", ":", "done", ";", "ok"}, "Note: done; ok"},
        {{"Why", "?"}, "Why?"},
        {{" Hello ", "\nworld"}, "Hello world"},
        {{"Hello", "   ", "world"}, "Hello world"},
        {{"don", "\u2019t"}, "don \u2019t"},
        {{"well", "\u2026"}, "well \u2026"},
        {{"\"", "quote"}, "\" quote"},
        {{"a", "(", ")"}, "a ()"},
        {{"self", "-", "aware"}, "self - aware"},
        // Only the ends of a word are trimmed; its inner white space stays.
        {{"New  York", "x"}, "New  York x"},
        // The no-break space and the ideographic space count as white space at the ends.
        {{"\u00a0word\u3000", "next"}, "word next"},
        // A full stop carrying a combining mark is not a full stop.
        {{"a", ".\u0301"}, "a .\u0301"},
        // The Greek question mark is canonically a semicolon.
        {{"a", "\u037e"}, "a\u037e"},
        // An opening parenthesis followed by a combining mark no longer ends the text with "(".
        {{"(\u0301", "x"}, "(\u0301 x"},
        {{"\u65e5\u672c", "\u8a9e"}, "\u65e5\u672c \u8a9e"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(turnOf(c.words).text(), c.text) << ::testing::PrintToString(c.words);
    }
}

TEST(TranscriptTurnTextTest, ThreadsComputeTextsIndependently) {
    // Each thread keeps its own character-break iterator; texts must not bleed between them.
    const std::vector<std::vector<std::string>> inputs = {
        {"caf\u00e9", "(", "\u65e5\u672c", ")", "!"}, {"\u00e9t\u00e9", ",", "[", "x\u0301", "]"},
        {"\u00fcber", ";", "\u037e"}, {"na\u00efve", "%"}};
    const std::vector<std::string> expected = {"caf\u00e9 (\u65e5\u672c)!", "\u00e9t\u00e9, [x\u0301]",
                                               "\u00fcber;\u037e", "na\u00efve%"};
    std::vector<int> mismatches(inputs.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        threads.emplace_back([&, i] {
            const TranscriptTurn turn = turnOf(inputs[i]);
            for (int round = 0; round < 2000; ++round) {
                if (turn.text() != expected[i]) ++mismatches[i];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(mismatches[i], 0) << expected[i];
}

TEST(SpeakerIDTest, SortsNumerically) {
    std::vector<SpeakerID> ids = {{10}, {2}, {-1}, {0}, {1}};
    std::sort(ids.begin(), ids.end());
    const std::vector<SpeakerID> sorted = {{-1}, {0}, {1}, {2}, {10}};
    EXPECT_EQ(ids, sorted);
    EXPECT_LT(SpeakerID{2}, SpeakerID{10});
    EXPECT_GE(SpeakerID{3}, SpeakerID{3});
}

TEST(TranscriptEqualityTest, ComparesEveryFieldAsAValue) {
    TranscriptTurn a = turnOf({"caf\u00e9"});
    a.speakerID = SpeakerID{1};
    a.words[0].attributions = {{SpeakerID{1}, 0.0}};
    TranscriptTurn b = a;
    b.words[0].word.text = "cafe\u0301";           // canonically equivalent
    b.words[0].attributions[0].overlapDuration = -0.0;  // -0 equals +0
    EXPECT_EQ(a, b);
    EXPECT_EQ(Transcript{{a}}, Transcript{{b}});

    TranscriptTurn otherID = a;
    otherID.id = UUID::random();
    EXPECT_NE(a, otherID);

    TranscriptTurn noSpeaker = a;
    noSpeaker.speakerID.reset();
    EXPECT_NE(a, noSpeaker);

    TranscriptTurn notANumber = a;
    notANumber.startTime = std::nan("");
    EXPECT_NE(notANumber, notANumber);
}

} // namespace
} // namespace kestu
