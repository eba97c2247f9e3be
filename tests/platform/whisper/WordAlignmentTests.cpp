// Dynamic time warping, the median filter, word grouping and punctuation merging.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/whisper/Fixtures.h"
#include "platform/whisper/WordAlignment.h"

using namespace platform::whisper;
using platform::inference::Tensor;

// On the 3×4 grid the path from (0,0) to (2,3) runs through zeros only, (0,0), (1,1), (1,2),
// (2,3), so its total cost is 0.
TEST(WordAlignment, DynamicTimeWarpingFollowsTheCheapestPath) {
    const std::vector<double> cost = {0, 1, 1, 1,
                                      1, 0, 0, 1,
                                      1, 1, 1, 0};
    auto [rows, cols] = dynamicTimeWarping(cost, 3, 4);
    EXPECT_EQ(rows, (std::vector<int>{0, 1, 1, 2}));
    EXPECT_EQ(cols, (std::vector<int>{0, 1, 2, 3}));
}

TEST(WordAlignment, MedianFilterWithReflectPadding) {
    std::vector<double> x = {5, 1, 9, 2, 7, 3};
    // With width 3, position 0 takes the median of {1,5,1}, which is 1, position 1 that of
    // {5,1,9}, which is 5, and position 5 that of {7,3,7}, which is 7.
    medianFilterRows(x, 1, 6, 3);
    // Padded with reflection: 1 | 5 1 9 2 7 3 | 7
    EXPECT_EQ(x, (std::vector<double>{1, 5, 2, 7, 3, 7}));
    std::vector<double> shortRow = {3, 1, 2};
    // Width 7 is wider than the 3-element row, so the row is left unchanged.
    medianFilterRows(shortRow, 1, 3, 7);
    EXPECT_EQ(shortRow, (std::vector<double>{3, 1, 2}));  // too short to filter
}

// out keeps one entry per input word, and a word merged into its neighbour remains as an empty
// string.
struct MergeCase {
    std::vector<std::string> in, out;
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, PunctuationJoinsItsNeighbour) {
    std::vector<AlignedWord> words;
    for (size_t i = 0; i < GetParam().in.size(); ++i) {
        // Word i gets token i and the time span [i, i+1].
        words.push_back({GetParam().in[i], {static_cast<int>(i)}, static_cast<double>(i), static_cast<double>(i) + 1});
    }
    mergePunctuations(words);
    std::vector<std::string> got;
    for (const auto& w : words) got.push_back(w.word);
    EXPECT_EQ(got, GetParam().out);
}

// Closing punctuation joins the word before it and opening quotes or brackets join the word after
// it; " Wait" takes the ideographic full stop, and a lone word stays as it is.
INSTANTIATE_TEST_SUITE_P(Cases, Merge,
                         ::testing::Values(MergeCase{{" Hello", ",", " world", "!"}, {" Hello,", "", " world!", ""}},
                                           MergeCase{{" \"", "Quote", "\""}, {"", " \"Quote\"", ""}},
                                           MergeCase{{" (", "see", " below", ")."}, {"", " (see", " below", ")."}},
                                           MergeCase{{" Wait", "\u3002"}, {" Wait\u3002", ""}},
                                           MergeCase{{" a "}, {" a "}}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(WordAlignment, TokensAreGroupedIntoWords) {
    const auto tok = WhisperTokenizer::load(fixtureFolder("tiny") / "tokenizer.json");
    // In this tokenizer, 274 is the end-of-text token, which decodes to "<|endoftext|>".
    const int eot = 274;
    const auto texts = [](const std::vector<std::pair<std::string, std::vector<int>>>& words) {
        std::vector<std::string> out;
        for (const auto& w : words) out.push_back(w.first);
        return out;
    };
    // " the" "," " world" "!" "x": spaces and punctuation start words, "x" continues "!".
    EXPECT_EQ(texts(splitToWordTokens(tok, {258, 44, 263, 33, 120, eot}, "en", eot)),
              (std::vector<std::string>{" the", ",", " world", "!x", "<|endoftext|>"}));
    // "é" spans two byte tokens; it stays one piece and, without a space, joins the word before.
    EXPECT_EQ(texts(splitToWordTokens(tok, {258, 0xC3, 0xA9, eot}, "en", eot)),
              (std::vector<std::string>{" the\u00e9", "<|endoftext|>"}));
    // Languages without spaces split on whole characters.
    auto zh = splitToWordTokens(tok, {0xE4, 0xBD, 0xA0, 0xE5, 0xA5, 0xBD, eot}, "zh", eot);
    // Each three-byte UTF-8 character becomes its own word.
    EXPECT_EQ(texts(zh), (std::vector<std::string>{"\u4f60", "\u597d", "<|endoftext|>"}));
    // A piece keeps the byte tokens it was built from, in order.
    EXPECT_EQ(zh[0].second, (std::vector<int>{0xE4, 0xBD, 0xA0}));
}

// Each of the two synthetic heads gives row r a Gaussian score peak of width 25 at peaks[r]; at 50
// positions per second, 50, 150 and 250 are 1 s, 3 s and 5 s.
TEST(WordAlignment, WordsFollowTheAttentionPeaks) {
    const auto tok = WhisperTokenizer::load(fixtureFolder("tiny") / "tokenizer.json");
    // start (3) + <|notimestamps|> + " the" " world" " sat" + <|endoftext|>; the text tokens look at
    // 1 s, 3 s and 5 s of audio (50 positions per second).
    const std::vector<int> peaks = {0, 0, 0, 0, 50, 150, 250, 300};
    std::vector<Tensor> scores;
    for (int head = 0; head < 2; ++head) {
        Tensor s({8, 1500});
        for (int r = 0; r < 8; ++r) {
            for (int f = 0; f < 1500; ++f) s[r * 1500 + f] = 8.0f * std::exp(-0.5f * std::pow((f - peaks[r]) / 25.0f, 2.0f));
        }
        scores.push_back(s);
    }
    AlignmentInput in;
    in.scores = &scores;
    in.startLength = 3;
    in.audioFrames = 700;  // 7 s
    in.textTokens = {258, 263, 273};
    in.language = "en";
    in.endOfText = 274;
    // The 3 start rows and <|notimestamps|> are skipped, leaving the three text words, with the
    // final row coming from <|endoftext|>.
    auto words = findAlignment(tok, in);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].word, " the");
    EXPECT_EQ(words[2].word, " sat");
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_LE(words[i].start, words[i].end);
        if (i) {
            // The words tile the timeline: each one starts exactly where the previous one ended.
            EXPECT_EQ(words[i].start, words[i - 1].end);
        }
    }
    EXPECT_EQ(words[0].start, 0.0);
    EXPECT_GT(words[0].end, 0.0);
    // Each word must end after the previous peak and no later than its own, for example " the" in
    // (0, 1] s.
    EXPECT_LE(words[0].end, 1.0);
    EXPECT_GT(words[1].end, 1.0);
    EXPECT_LE(words[1].end, 3.0);
    EXPECT_GT(words[2].end, 3.0);
    EXPECT_LE(words[2].end, 5.0);
}
