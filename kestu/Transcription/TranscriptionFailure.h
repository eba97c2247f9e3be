// Failures of the transcription pipeline and the speech-model manager. Each what() is the
// user-facing text.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "kestu/Model/CancellationError.h"

namespace kestu {

// A failure of one stage of transcription: a fixed prefix naming the stage, then the text.
class TranscriptionFailure : public std::exception {
public:
    enum class Kind { audioLoading, modelPreparation, transcription, diarization, processing };

    static TranscriptionFailure audioLoading(std::string text) { return {Kind::audioLoading, std::move(text)}; }
    static TranscriptionFailure modelPreparation(std::string text) { return {Kind::modelPreparation, std::move(text)}; }
    static TranscriptionFailure transcription(std::string text) { return {Kind::transcription, std::move(text)}; }
    static TranscriptionFailure diarization(std::string text) { return {Kind::diarization, std::move(text)}; }
    static TranscriptionFailure processing(std::string text) { return {Kind::processing, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text, without the prefix.
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and equal texts.
    friend bool operator==(const TranscriptionFailure& a, const TranscriptionFailure& b);

private:
    TranscriptionFailure(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string description_;
};

// The default language chosen is one the default speech model cannot use.
class TranscriptionLanguageSelectionError : public std::exception {
public:
    enum class Kind { unsupportedLanguage };

    static TranscriptionLanguageSelectionError unsupportedLanguage() { return {}; }
    Kind kind() const { return Kind::unsupportedLanguage; }
    const char* what() const noexcept override {
        return "The selected transcription model cannot use this language";
    }
    friend bool operator==(const TranscriptionLanguageSelectionError&, const TranscriptionLanguageSelectionError&) {
        return true;
    }
};

// Failures of the speech-model manager and the engine back ends.
class TranscriptionModelServiceError : public std::exception {
public:
    enum class Kind { modelNotDownloaded, invalidModel, unsupportedModel };

    static TranscriptionModelServiceError modelNotDownloaded() { return TranscriptionModelServiceError(Kind::modelNotDownloaded); }
    static TranscriptionModelServiceError invalidModel() { return TranscriptionModelServiceError(Kind::invalidModel); }
    static TranscriptionModelServiceError unsupportedModel() { return TranscriptionModelServiceError(Kind::unsupportedModel); }

    Kind kind() const { return kind_; }
    const char* what() const noexcept override;
    friend bool operator==(const TranscriptionModelServiceError& a, const TranscriptionModelServiceError& b) {
        return a.kind_ == b.kind_;
    }

private:
    explicit TranscriptionModelServiceError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

}  // namespace kestu

// By case, as equality compares.
template <>
struct std::hash<kestu::TranscriptionLanguageSelectionError> {
    std::size_t operator()(const kestu::TranscriptionLanguageSelectionError& error) const noexcept {
        return static_cast<std::size_t>(error.kind());
    }
};
