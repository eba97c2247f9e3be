// The speech-model manager's interfaces: what the settings and the workflow ask of it, and what
// it asks of the engine of each model family.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "kestu/Model/TranscriptionModel.h"
#include "kestu/Transcription/TranscriptionInterfaces.h"

namespace kestu {

// A fraction done, 0 to 1 (a back end may report values outside that range).
using DownloadProgressHandler = std::function<void(double)>;

// One engine family's model files and sessions. A back end answers for its own family and
// rejects ids of the other family with TranscriptionModelServiceError::unsupportedModel
// (except isModelDownloaded, which answers false). Blocking calls; usable from any thread.
class TranscriptionModelBackend {
public:
    virtual ~TranscriptionModelBackend() = default;
    // True when the model's files are present. Never throws.
    virtual bool isModelDownloaded(TranscriptionModelID model) = 0;
    // True when the present files are usable.
    virtual bool validateModel(TranscriptionModelID model) = 0;
    // Downloads the model's files, replacing present ones when `force` is set. `progress` may be
    // called on any thread. Stops early (throwing) when `stop` is triggered.
    virtual void downloadModel(TranscriptionModelID model, bool force, const DownloadProgressHandler& progress,
                               std::stop_token stop) = 0;
    // A new session with the model loaded.
    virtual std::shared_ptr<SpeechTranscriptionSession> makeSession(TranscriptionModelID model) = 0;
};

// What the workflow and the settings ask of the speech-model manager. Blocking calls.
class TranscriptionModelManaging {
public:
    virtual ~TranscriptionModelManaging() = default;
    // The default model and language and the state of every model looked at. Never throws.
    virtual TranscriptionModelSnapshot loadModels() = 0;
    // Throws TranscriptionModelServiceError or the back end's error.
    virtual void validateModel(TranscriptionModelID model) = 0;
    // Validates the model, then stores it as default and the language resolved for it.
    virtual void selectDefaultModel(TranscriptionModelID model) = 0;
    // Throws TranscriptionLanguageSelectionError when the default model cannot use the language.
    virtual void selectDefaultLanguage(const TranscriptionLanguageID& language) = 0;
    // Downloads (or checks) the model. Only the caller that started the download gets progress;
    // a caller that joins a running download waits for it. `stop` only ends this caller's wait
    // (with CancellationError): the download itself goes on.
    virtual void downloadModel(TranscriptionModelID model, const DownloadProgressHandler& progress,
                               std::stop_token stop = {}) = 0;
};

}  // namespace kestu
