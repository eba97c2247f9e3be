/*
 * Reads and writes the default speech model and language as raw strings in the shared user
 * defaults, one key each; a load falls back to a built-in value without writing anything.
 */
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"

#include "platform/defaults/UserDefaults.h"

namespace kestu {

UserDefaultsTranscriptionModelSelectionStore::UserDefaultsTranscriptionModelSelectionStore(
    std::shared_ptr<platform::defaults::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

TranscriptionModelID UserDefaultsTranscriptionModelSelectionStore::loadDefaultModel() const {
    if (auto stored = defaults_->string(modelKey))
        if (auto model = TranscriptionModelID::fromRawValue(*stored)) return *model;
    return TranscriptionModelID::parakeetTDTv3;
}

void UserDefaultsTranscriptionModelSelectionStore::saveDefaultModel(TranscriptionModelID model) {
    defaults_->setString(modelKey, model.rawValue());
}

TranscriptionLanguageID UserDefaultsTranscriptionModelSelectionStore::loadDefaultLanguage() const {
    // Unlike the model, the stored language string is taken as it is, without any check.
    if (auto stored = defaults_->string(languageKey)) return TranscriptionLanguageID(*stored);
    return TranscriptionLanguageID::automatic();
}

void UserDefaultsTranscriptionModelSelectionStore::saveDefaultLanguage(const TranscriptionLanguageID& language) {
    defaults_->setString(languageKey, language.rawValue);
}

}  // namespace kestu
