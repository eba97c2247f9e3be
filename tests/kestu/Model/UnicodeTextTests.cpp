/*
 * Tests the Unicode text helpers: equality, hashing and ordering under canonical equivalence,
 * trimming and splitting on Unicode white space, slicing by grapheme clusters, upper-casing
 * without language rules, and comparison under the ICU default locale.
 */
#include "kestu/Model/UnicodeText.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <map>
#include <string>
#include <vector>

namespace kestu {
namespace {

TEST(CanonicalEquivalenceTest, ComposedAndDecomposedFormsAreEqual) {
    EXPECT_TRUE(canonicallyEqual("caf\u00e9", "cafe\u0301"));
    EXPECT_TRUE(canonicallyEqual("\u212b", "\u00c5"));  // ANGSTROM SIGN and A WITH RING
    EXPECT_FALSE(canonicallyEqual("cafe", "caf\u00e9"));
    // The ligature is only compatibility-equivalent to "fi", so it stays distinct, while
    // canonically equivalent spellings compare equal.
    EXPECT_FALSE(canonicallyEqual("\ufb01", "fi"));     // compatibility forms differ
    EXPECT_EQ(canonicalHash("caf\u00e9"), canonicalHash("cafe\u0301"));
    EXPECT_EQ(canonicalCompare("cafe\u0301", "caf\u00e9"), std::weak_ordering::equivalent);
    EXPECT_EQ(toNFC("cafe\u0301"), "caf\u00e9");

    // With CanonicalLess as the comparator, both spellings of "café" are one key, so the second
    // assignment overwrites the first.
    std::map<std::string, int, CanonicalLess> map;
    map["caf\u00e9"] = 1;
    map["cafe\u0301"] = 2;
    EXPECT_EQ(map.size(), 1u);
}

TEST(TrimmingTest, RemovesWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    // The zero width space is kept because it is not white space, while next line, no-break, line
    // separator, ideographic and narrow no-break spaces are trimmed.
    const Case cases[] = {
        {"  a b  ", "a b"},       {"\t\n\r\x0b\x0c" "a", "a"},        {"a\u0085", "a"},
        {"\u00a0a\u2028", "a"},   {"\u3000a\u202f", "a"},            {"\u200ba\u200b", "\u200ba\u200b"},
        {"   ", ""},              {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.trimmed) << c.text;
}

TEST(SplitOnWhitespaceTest, DropsEmptyPieces) {
    EXPECT_EQ(splitOnWhitespace("  a\t\tb\r\nc "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(splitOnWhitespace(" \u2009\u2029 ").empty());
    // A space carrying a combining mark is still white space by its first scalar.
    EXPECT_EQ(splitOnWhitespace("a \u0301b"), (std::vector<std::string>{"a", "b"}));
}

TEST(CharactersTest, CountsGraphemeClusters) {
    EXPECT_EQ(characters("e\u0301a"), (std::vector<std::string_view>{"e\u0301", "a"}));
    EXPECT_EQ(characters("a\r\nb"), (std::vector<std::string_view>{"a", "\r\n", "b"}));
    EXPECT_EQ(firstCharacter("\U0001F1E9\U0001F1EA!"), "\U0001F1E9\U0001F1EA");  // a flag is one character
    EXPECT_EQ(lastCharacter("x\U0001F469\u200D\U0001F4BB"), "\U0001F469\u200D\U0001F4BB");
    EXPECT_EQ(lastCharacter("ab"), "b");
    EXPECT_EQ(lastCharacter("a\r\n"), "\r\n");
    EXPECT_EQ(firstCharacter(""), "");
    // Two clusters of "e" plus a combining acute are six bytes; asking for more clusters than
    // exist returns the whole text.
    EXPECT_EQ(prefixCharacters("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
    EXPECT_EQ(prefixCharacters("abc", 5), "abc");
}

TEST(UppercasedTest, FullMappingIndependentOfLanguage) {
    // Full mapping turns the sharp s into "SS", so the result can be longer than the input.
    EXPECT_EQ(uppercased("stra\u00dfe"), "STRASSE");
    EXPECT_EQ(uppercased("istanbul"), "ISTANBUL");  // no Turkish dotted I
    EXPECT_EQ(uppercased("\u00e9"), "\u00c9");
}

// The comparison reads ICU's default locale, so the test sets it for each expectation and restores
// the saved one at the end.
TEST(LocalizedStandardCompareTest, IgnoresCaseAndComparesNumbersByValue) {
    const icu::Locale saved = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    // Digits compare by numeric value, so 2 precedes 10, where byte order would put "10" first.
    EXPECT_TRUE(localizedStandardCompare("model 2", "model 10") < 0);
    EXPECT_TRUE(localizedStandardCompare("Ada", "ada") == 0);
    EXPECT_TRUE(localizedStandardCompare("ada", "Bea") < 0);
    EXPECT_TRUE(localizedStandardCompare("\u00c9mile", "Fred") < 0);  // accents sort with their letter
    icu::Locale::setDefault(icu::Locale("sv_SE"), status);
    EXPECT_TRUE(localizedStandardCompare("\u00c4lg", "Zebra") > 0);   // Swedish puts Ä after Z
    icu::Locale::setDefault(saved, status);
}

} // namespace
} // namespace kestu
