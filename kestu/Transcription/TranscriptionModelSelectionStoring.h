// Where the default speech model and default transcription language are kept.
#pragma once

#include "kestu/Model/TranscriptionModel.h"

namespace kestu {

class TranscriptionModelSelectionStoring {
public:
    virtual ~TranscriptionModelSelectionStoring() = default;
    virtual TranscriptionModelID loadDefaultModel() const = 0;
    virtual void saveDefaultModel(TranscriptionModelID model) = 0;
};

class TranscriptionLanguageSelectionStoring {
public:
    virtual ~TranscriptionLanguageSelectionStoring() = default;
    virtual TranscriptionLanguageID loadDefaultLanguage() const = 0;
    virtual void saveDefaultLanguage(const TranscriptionLanguageID& language) = 0;
};

}  // namespace kestu
