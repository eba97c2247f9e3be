// The default speech model and language, kept in the user defaults under
// "selectedTranscriptionModel" and "selectedTranscriptionLanguage" (raw strings). The one store
// serves as both the model store and the language store.
#pragma once

#include <memory>

#include "kestu/Transcription/TranscriptionModelSelectionStoring.h"

namespace platform::defaults {
class UserDefaults;
}

namespace kestu {

class UserDefaultsTranscriptionModelSelectionStore final : public TranscriptionModelSelectionStoring,
                                                           public TranscriptionLanguageSelectionStoring {
public:
    static constexpr const char* modelKey = "selectedTranscriptionModel";
    static constexpr const char* languageKey = "selectedTranscriptionLanguage";

    explicit UserDefaultsTranscriptionModelSelectionStore(std::shared_ptr<platform::defaults::UserDefaults> defaults);

    // parakeetTDTv3 when nothing usable is stored; nothing is written back.
    TranscriptionModelID loadDefaultModel() const override;
    // Throws platform::defaults::UserDefaultsError only when the defaults file cannot be written.
    void saveDefaultModel(TranscriptionModelID model) override;
    // "automatic" when nothing is stored; any stored string (also the empty one) as it is.
    TranscriptionLanguageID loadDefaultLanguage() const override;
    void saveDefaultLanguage(const TranscriptionLanguageID& language) override;

private:
    std::shared_ptr<platform::defaults::UserDefaults> defaults_;
};

}  // namespace kestu
