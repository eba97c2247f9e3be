// The settings views' percentages in a locale, and which setup links are handed to the desktop.

#include "kestu/Settings/SettingsFormatting.h"

#include <gtest/gtest.h>

using namespace kestu;

// Fractions round to whole percents, so 0.426 gives 43%, and each locale places the sign itself,
// with a no-break space or before the number.
TEST(SettingsFormatting, PercentagesFollowTheLocaleWithoutFractionDigits) {
    const struct {
        double fraction;
        const char* locale;
        const char* expected;
    } cases[] = {
        {0.42, "en_US", "42%"},
        {0.426, "en_US", "43%"},
        {0, "en_US", "0%"},
        {1, "en_US", "100%"},
        {0.42, "de_DE", "42\u00A0%"},
        {0.42, "fr_FR", "42\u00A0%"},
        {0.42, "tr_TR", "%42"},
    };
    for (const auto& c : cases) {
        // The streamed fraction and locale identify a failing case.
        EXPECT_EQ(formatPercent(c.fraction, c.locale), c.expected) << c.fraction << " in " << c.locale;
    }
}

TEST(SettingsFormatting, OnlyWebAddressesAreOpened) {
    const struct {
        const char* address;
        bool opened;
    } cases[] = {
        {"https://ollama.com/download", true},
        {"http://example.com/setup", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/file", false},
        {"ollama.com/download", false},
        {"https://", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOpenableWebAddress(c.address), c.opened) << c.address;
}
