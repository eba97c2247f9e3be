// The Whisper-family speech engine behind the speech-model manager: where each of the three
// Whisper models lives on disk, whether its folder is complete, downloading it with its tokenizer
// files from the model hub, and loading it into a transcription session.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestu/Model/Transcript.h"
#include "kestu/Model/TranscriptionModel.h"
#include "kestu/Transcription/TranscriptionModelManaging.h"

namespace platform::hub {
struct HubSettings;
}  // namespace platform::hub

namespace platform::whisper {
class WhisperRecognizer;
struct DecodingOptions;
struct TranscriptionResult;
}  // namespace platform::whisper

namespace kestu {

// A loaded Whisper model. One transcription at a time; other callers wait.
class WhisperTranscriptionSession : public SpeechTranscriptionSession {
public:
    explicit WhisperTranscriptionSession(std::shared_ptr<platform::whisper::WhisperRecognizer> whisperEngine);

    std::vector<TimedWord> transcribe(const NormalizedAudio& audio, const TranscriptionLanguageID& language,
                                      std::stop_token stop, const WorkAdvancedHandler& advanced) override;

    // The fixed decoding options of every transcription, for a language ("automatic" detects it).
    static platform::whisper::DecodingOptions transcriptionOptions(const TranscriptionLanguageID& language);
    // The language this session's model decodes for the one chosen: Cantonese ("yue") is offered
    // for every Whisper model, and a model whose vocabulary lacks it writes it as Chinese ("zh"),
    // the closest language it knows. Every other language is itself.
    TranscriptionLanguageID decodingLanguage(const TranscriptionLanguageID& language) const;
    // The usable words of the results, sorted by start (stable); throws
    // TranscriptionFailure::transcription when none is usable.
    static std::vector<TimedWord> timedWords(const std::vector<platform::whisper::TranscriptionResult>& results);

    const std::shared_ptr<platform::whisper::WhisperRecognizer> whisperEngine;

private:
    std::mutex mutex_;
};

class WhisperTranscriptionModelBackend : public TranscriptionModelBackend {
public:
    // Under defaultDownloadBase().
    WhisperTranscriptionModelBackend();
    // `hubBaseAddress` is the model hub's address (tests point it at a fake hub).
    explicit WhisperTranscriptionModelBackend(std::filesystem::path downloadBase,
                                              std::string hubBaseAddress = defaultHubBaseAddress());

    // The user's application-support folder followed by "Kestu/Models/WhisperEngine" (inside the
    // temporary folder when there is no home).
    static std::filesystem::path defaultDownloadBase();
    static std::string defaultHubBaseAddress();

    // The model folder of a Whisper model; nothing for a Parakeet model.
    std::optional<std::filesystem::path> modelFolder(TranscriptionModelID model) const;
    // The recognizer's files, checked in order, stopping at the first missing one.
    static bool hasModelComponents(const std::filesystem::path& folder);
    // "tokenizer.json" (a non-empty object with "model") and "tokenizer_config.json" (a non-empty
    // object). Never throws.
    static bool hasTokenizerFiles(const std::filesystem::path& folder);
    // Fetches "tokenizer.json" and "tokenizer_config.json" of `repository` into `folder`.
    void downloadTokenizerFiles(const std::string& repository, const std::filesystem::path& folder,
                                std::stop_token stop = {}) const;

    bool isModelDownloaded(TranscriptionModelID model) override;
    bool validateModel(TranscriptionModelID model) override;
    void downloadModel(TranscriptionModelID model, bool force, const DownloadProgressHandler& progress,
                       std::stop_token stop) override;
    std::shared_ptr<SpeechTranscriptionSession> makeSession(TranscriptionModelID model) override;

    const std::filesystem::path downloadBase;
    const std::string hubBaseAddress;

private:
    platform::hub::HubSettings hubSettings() const;
};

}  // namespace kestu
