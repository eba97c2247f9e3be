/*
 * Checks the transcription model identifiers, their families and catalogue entries, the languages
 * each model accepts and how an unsupported request falls back, language display names and picker
 * order, canonical equality of language codes, one-time shared construction of the Whisper code
 * set under threads, and value equality of download states. The pinned counts, seven models and
 * 100 shared codes plus "automatic", tie these expectations to the catalogue's contents, so adding
 * a model or a language means updating them together.
 */
#include "kestu/Model/TranscriptionModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace kestu {
namespace {

using Model = TranscriptionModelID;
using Language = TranscriptionLanguageID;

// Every case must survive a round trip through its raw name, while parsing stays case-sensitive
// and rejects other spellings, empty text and a trailing space, so no trimming or case folding
// happens before the lookup.
TEST(TranscriptionModelIDTest, ParsesOnlyExactRawNames) {
    for (Model model : Model::allCases()) {
        EXPECT_EQ(Model::fromRawValue(model.rawValue()), model);
    }
    EXPECT_EQ(Model::fromRawValue("parakeetTDTv3"), Model::parakeetTDTv3);
    for (const char* text : {"ParakeetTDTv3", "parakeet_tdt_v3", "whisperLarge", "", "parakeetTDTv3 "}) {
        EXPECT_FALSE(Model::fromRawValue(text)) << text;
    }
    EXPECT_EQ(Model::allCases().size(), 7u);
    // allCases starts with parakeetTDT110M, while the catalogue below starts with "Parakeet TDT
    // v3", so the enumeration order and the catalogue order are separate and each is fixed by its
    // own test.
    EXPECT_EQ(Model::allCases().front(), Model::parakeetTDT110M);
}

TEST(TranscriptionModelIDTest, FamiliesAndCatalogue) {
    EXPECT_EQ(Model(Model::parakeetTDTJapanese).family(), TranscriptionModelFamily::parakeet);
    EXPECT_EQ(Model(Model::whisperSmall).family(), TranscriptionModelFamily::whisper);
    EXPECT_EQ(TranscriptionModelFamily::fromRawValue("whisper"), TranscriptionModelFamily::whisper);
    EXPECT_FALSE(TranscriptionModelFamily::fromRawValue("Whisper"));

    const auto& catalogue = TranscriptionModelDescriptor::catalogue();
    ASSERT_EQ(catalogue.size(), 7u);
    EXPECT_EQ(catalogue[0].name, "Parakeet TDT v3");
    EXPECT_EQ(catalogue[0].summary, "Multilingual transcription for 25 European languages");
    // Each model's descriptor must point back to that same model, which keeps catalogue entries
    // and identifiers one to one.
    for (Model model : Model::allCases()) EXPECT_EQ(model.descriptor().id, model);
    EXPECT_EQ(Model(Model::whisperLargeV3Turbo).descriptor().name, "Whisper Large v3 Turbo");

    // Names come out in the order modelsInFamily returns, so the expectations below also fix the
    // catalogue's order within each family.
    auto names = [](TranscriptionModelFamily family) {
        std::vector<std::string> result;
        for (const auto& entry : TranscriptionModelDescriptor::modelsInFamily(family)) result.push_back(entry.name);
        return result;
    };
    EXPECT_EQ(names(TranscriptionModelFamily::parakeet),
              (std::vector<std::string>{"Parakeet TDT v3", "Parakeet TDT 110M", "Parakeet TDT v2", "Parakeet TDT Japanese"}));
    EXPECT_EQ(names(TranscriptionModelFamily::whisper),
              (std::vector<std::string>{"Whisper Small", "Whisper Large v3 Turbo", "Whisper Large v3"}));
}

TEST(TranscriptionModelIDTest, SupportedLanguages) {
    const auto whisper = Model(Model::whisperSmall).supportedLanguageIDs();
    // 101 is the 100 shared Whisper codes checked below plus "automatic", which the model adds to
    // its own set.
    EXPECT_EQ(whisper.size(), 101u);
    for (const char* code : {"automatic", "en", "haw", "jw", "yue"}) EXPECT_TRUE(whisper.contains(Language(code))) << code;
    // Parakeet v3 offers only automatic detection, v2 only English and the Japanese model only
    // Japanese.
    EXPECT_EQ(Model(Model::parakeetTDTv3).supportedLanguageIDs(), (std::unordered_set<Language>{Language::automatic()}));
    EXPECT_EQ(Model(Model::parakeetTDTv2).supportedLanguageIDs(), (std::unordered_set<Language>{Language("en")}));
    EXPECT_EQ(Model(Model::parakeetTDTJapanese).supportedLanguageIDs(), (std::unordered_set<Language>{Language("ja")}));
    // The shared code set stays without "automatic".
    EXPECT_EQ(Language::whisperLanguageIDs().size(), 100u);
    EXPECT_FALSE(Language::whisperLanguageIDs().contains(Language::automatic()));
    EXPECT_FALSE(Language::whisperLanguageIDs().contains(Language("xx")));
    EXPECT_TRUE(Language::whisperLanguageIDs().contains(Language("yue")));
    EXPECT_EQ(Language::whisperLanguageIDsInOrder().front(), Language("af"));
    EXPECT_EQ(Language::whisperLanguageIDsInOrder().back(), Language("zh"));
}

TEST(TranscriptionModelIDTest, ResolvesLanguagesWithTheFallback) {
    struct Case {
        Model model;
        const char* language;
        const char* resolved;
    };
    // A supported language is kept as asked (whisperLargeV3 with "de" gives "de"); otherwise the
    // model's fallback is used: "en" for 110M and v2, "ja" for the Japanese model, "automatic" for
    // v3 and for Whisper given the unknown "xx". "automatic" itself is not exempt: v2 turns it
    // into "en".
    const Case cases[] = {
        {Model::parakeetTDT110M, "de", "en"},         {Model::parakeetTDTJapanese, "de", "ja"},
        {Model::parakeetTDTv3, "de", "automatic"},    {Model::whisperLargeV3, "de", "de"},
        {Model::parakeetTDTv2, "automatic", "en"},    {Model::parakeetTDTv2, "en", "en"},
        {Model::whisperSmall, "xx", "automatic"},     {Model::whisperSmall, "automatic", "automatic"},
        {Model::parakeetTDTJapanese, "automatic", "ja"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.model.resolveLanguageID(Language(c.language)), Language(c.resolved))
            << c.model.rawValue() << " " << c.language;
        // The fallback must itself be supported, or resolving an unsupported language would return
        // one the model cannot use.
        EXPECT_TRUE(c.model.supportedLanguageIDs().contains(c.model.fallbackLanguageID()));
    }
}

TEST(TranscriptionLanguageIDTest, DisplayNames) {
    const Locale english("en_US");
    EXPECT_EQ(Language("de").displayName(english), "German");
    EXPECT_EQ(Language("de").displayName(Locale("fr_FR")), "allemand");
    EXPECT_EQ(Language("haw").displayName(english), "Hawaiian");
    // A code with no known name is shown as the code in upper case, so "xx" becomes "XX".
    EXPECT_EQ(Language("xx").displayName(english), "XX");
    // "automatic" follows the process's language, not the picker's locale.
    EXPECT_EQ(Language::automatic().displayName(Locale("fr_FR")), "Automatic");
}

TEST(TranscriptionLanguageIDTest, PickerOrderPutsAutomaticFirstThenNames) {
    const Locale english("en_US");
    std::vector<Language> ids = {Language("fr"), Language::automatic(), Language("de")};
    // "automatic" goes first, then names compare in the given locale: "French" precedes "German"
    // in English even though the code "de" precedes "fr".
    std::stable_sort(ids.begin(), ids.end(),
                     [&](const Language& a, const Language& b) { return a.sortsBefore(b, english); });
    EXPECT_EQ(ids, (std::vector<Language>{Language::automatic(), Language("fr"), Language("de")}));
    EXPECT_FALSE(Language("de").sortsBefore(Language::automatic(), english));

    // Every Whisper language sorts into a strict order without throwing.
    auto all = Model(Model::whisperLargeV3).supportedLanguageIDs();
    std::vector<Language> list(all.begin(), all.end());
    // std::sort needs a strict weak ordering, so sorting all 101 codes exercises sortsBefore for
    // consistency across every pair.
    std::sort(list.begin(), list.end(), [&](const Language& a, const Language& b) { return a.sortsBefore(b, english); });
    EXPECT_EQ(list.front(), Language::automatic());
    EXPECT_EQ(list[1], Language("af"));  // Afrikaans
}

TEST(TranscriptionLanguageIDTest, EqualityIsCanonical) {
    EXPECT_EQ(Language("caf\u00e9"), Language("cafe\u0301"));
    // The hash must agree with canonical equality, or unordered sets would hold both spellings as
    // different members.
    EXPECT_EQ(std::hash<Language>{}(Language("caf\u00e9")), std::hash<Language>{}(Language("cafe\u0301")));
    EXPECT_NE(Language("en"), Language("EN"));
}

// Every thread must get the same set's address, which shows the set is built once even when its
// first users race.
TEST(TranscriptionLanguageIDTest, ConcurrentFirstUsersShareOneCodeSet) {
    // Each test runs in a process of its own, so this is the set's first use.
    std::vector<const std::unordered_set<Language>*> seen(8);
    std::vector<std::size_t> sizes(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            sizes[i] = Model(Model::whisperSmall).supportedLanguageIDs().size();
            seen[i] = &Language::whisperLanguageIDs();
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(sizes[i], 101u);
    }
    EXPECT_EQ(Language::whisperLanguageIDs().size(), 100u);
}

// States compare by kind and payload: a failure's message text counts, and download progress
// compares numerically, so -0.0 equals 0.0.
TEST(TranscriptionModelStateTest, Equality) {
    using State = TranscriptionModelState;
    EXPECT_EQ(State::downloading(0.5), State::downloading(0.5));
    EXPECT_NE(State::downloading(0.5), State::downloaded());
    EXPECT_NE(State::failed("a"), State::failed("b"));
    EXPECT_EQ(State::failed("a"), State::failed("a"));
    EXPECT_EQ(State::downloading(0.0), State::downloading(-0.0));

    TranscriptionModelSnapshot a;
    a.states.emplace(Model::whisperSmall, State::validating());
    TranscriptionModelSnapshot b = a;
    EXPECT_EQ(a, b);
    // insert_or_assign replaces the existing entry, so the snapshots differ only in that one
    // state.
    b.states.insert_or_assign(Model::whisperSmall, State::downloaded());
    EXPECT_NE(a, b);
}

} // namespace
} // namespace kestu
