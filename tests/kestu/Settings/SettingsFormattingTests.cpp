// The texts the settings views compose: percentages in a locale, the language picker's order, and
// which setup links are handed to the desktop.

#include "kestu/Settings/SettingsFormatting.h"

#include <gtest/gtest.h>

using namespace kestu;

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

TEST(SettingsFormatting, LanguagesOfAModelInPickerOrder) {
    SettingsFormatting formatting;
    const QVariantList single = formatting.languages("parakeetTDTJapanese");
    ASSERT_EQ(single.size(), 1);
    EXPECT_EQ(single[0].toMap().value("id").toString(), "ja");

    const QVariantList whisper = formatting.languages("whisperSmall");
    ASSERT_EQ(whisper.size(), 101);
    EXPECT_EQ(whisper[0].toMap().value("id").toString(), "automatic");
    EXPECT_TRUE(formatting.languages("noSuchModel").isEmpty());
    EXPECT_EQ(formatting.modelName("whisperLargeV3Turbo"), "Whisper Large v3 Turbo");
    EXPECT_EQ(formatting.modelsInFamily("whisper").size(), 3);
}
