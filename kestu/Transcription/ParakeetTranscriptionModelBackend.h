// The Parakeet-family speech engine behind the speech-model manager: whether each of the four
// Parakeet models is in the recognizer's model store and usable, downloading it, and loading it
// into a transcription session.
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
#include "platform/parakeet/ParakeetRecognizer.h"

namespace kestu {

// A loaded Parakeet model. One transcription at a time; other callers wait.
class ParakeetTranscriptionSession : public SpeechTranscriptionSession {
public:
    explicit ParakeetTranscriptionSession(std::shared_ptr<const platform::parakeet::Recognizer> manager);

    // The samples are taken as 16 kHz mono; the language is not used (each Parakeet model knows
    // one language, or detects it). Every transcription starts from a fresh decoder state.
    std::vector<TimedWord> transcribe(const NormalizedAudio& audio, const TranscriptionLanguageID& language,
                                      std::stop_token stop, const WorkAdvancedHandler& advanced) override;

    // The recognizer, configured and holding the loaded model.
    const std::shared_ptr<const platform::parakeet::Recognizer> manager;

private:
    std::mutex mutex_;
};

class ParakeetTranscriptionModelBackend : public TranscriptionModelBackend {
public:
    // The store under defaultStoreRoot(), fetching from the public model hub.
    ParakeetTranscriptionModelBackend();
    // `hubBaseAddress` is the model hub's address (tests point it at a fake hub).
    explicit ParakeetTranscriptionModelBackend(std::filesystem::path storeRoot,
                                               std::string hubBaseAddress = defaultHubBaseAddress());

    // The application folder followed by "Models/ParakeetEngine".
    static std::filesystem::path defaultStoreRoot();
    static std::string defaultHubBaseAddress();

    // The recognizer's model for a Parakeet id; nothing for a Whisper id.
    static std::optional<platform::parakeet::Model> recognizerModel(TranscriptionModelID model);
    // The recognizer configuration of a session for the model: 16 kHz input, inputs over 480000
    // samples in windows encoded 4 at a time, mel context across windows except for
    // parakeetTDTv3, seam gaps from 1.5 s repaired.
    static platform::parakeet::Configuration configuration(TranscriptionModelID model);

    platform::parakeet::ModelStore store() const;

    bool isModelDownloaded(TranscriptionModelID model) override;
    bool validateModel(TranscriptionModelID model) override;
    void downloadModel(TranscriptionModelID model, bool force, const DownloadProgressHandler& progress,
                       std::stop_token stop) override;
    std::shared_ptr<SpeechTranscriptionSession> makeSession(TranscriptionModelID model) override;

    const std::filesystem::path storeRoot;
    const std::string hubBaseAddress;
};

}  // namespace kestu
