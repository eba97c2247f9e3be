/*
 * Checks that UserDefaultsTranscriptionModelSelectionStore keeps the chosen model and language in
 * a UserDefaults file, under the keys selectedTranscriptionModel and
 * selectedTranscriptionLanguage. A missing or unknown model name reads as Parakeet TDT v3 and is
 * not rewritten. Stored languages come back exactly as stored. Saved choices are read back by a
 * second store that uses the same file.
 */
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"

#include <gtest/gtest.h>

#include "platform/defaults/UserDefaults.h"
#include "support/TemporaryDirectory.h"

using namespace kestu;
using platform::defaults::UserDefaults;

namespace {

class SelectionStoreTest : public ::testing::Test {
protected:
    kestu::testing::TemporaryDirectory dir;
    // Each test gets its own temporary folder, so the defaults file starts out absent.
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(dir / "Kestu" / "defaults.json");
    UserDefaultsTranscriptionModelSelectionStore store{defaults};
};

TEST_F(SelectionStoreTest, NothingStoredReadsAsTheDefaults) {
    EXPECT_EQ(store.loadDefaultModel(), TranscriptionModelID::parakeetTDTv3);
    EXPECT_EQ(store.loadDefaultLanguage(), TranscriptionLanguageID::automatic());
    EXPECT_FALSE(std::filesystem::exists(defaults->file()));  // nothing written back
}

TEST_F(SelectionStoreTest, AStoredNameThatIsNoModelReadsAsTheDefaultAndStaysStored) {
    // Names that differ from a raw model name only in case or spelling, and the empty string, do
    // not match any model.
    for (const char* stored : {"ParakeetTDTv3", "whisperLarge", "parakeet_tdt_v3", ""}) {
        defaults->setString("selectedTranscriptionModel", stored);
        EXPECT_EQ(store.loadDefaultModel(), TranscriptionModelID::parakeetTDTv3) << stored;
        EXPECT_EQ(defaults->string("selectedTranscriptionModel"), stored);
    }
    defaults->setInteger("selectedTranscriptionModel", 4);  // not a string at all
    EXPECT_EQ(store.loadDefaultModel(), TranscriptionModelID::parakeetTDTv3);
}

TEST_F(SelectionStoreTest, StoredLanguagesAreReturnedUnchecked) {
    store.saveDefaultLanguage(TranscriptionLanguageID("de"));
    EXPECT_EQ(store.loadDefaultLanguage(), TranscriptionLanguageID("de"));  // even for a Parakeet default
    defaults->setString("selectedTranscriptionLanguage", "");
    EXPECT_EQ(store.loadDefaultLanguage(), TranscriptionLanguageID(""));  // not "automatic"
}

TEST_F(SelectionStoreTest, ChoicesPersistIntoALaterRunByTheirRawNames) {
    store.saveDefaultModel(TranscriptionModelID::whisperLargeV3);
    store.saveDefaultLanguage(TranscriptionLanguageID("yue"));
    // A second UserDefaults on the same path reads what the first one wrote to the file.
    auto later = std::make_shared<UserDefaults>(dir / "Kestu" / "defaults.json");
    UserDefaultsTranscriptionModelSelectionStore laterStore(later);
    EXPECT_EQ(laterStore.loadDefaultModel(), TranscriptionModelID::whisperLargeV3);
    EXPECT_EQ(laterStore.loadDefaultLanguage(), TranscriptionLanguageID("yue"));
    EXPECT_EQ(later->string("selectedTranscriptionModel"), "whisperLargeV3");
    EXPECT_EQ(later->string("selectedTranscriptionLanguage"), "yue");
}

}  // namespace
