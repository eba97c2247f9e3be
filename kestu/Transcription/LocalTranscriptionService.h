// The speech-model manager: knows the state of each of the seven speech models, downloads and
// validates them (one shared download per model), keeps the default model and language, and
// hands the pipeline a loaded session (one shared preparation per model, one active session kept
// for reuse). Engine work goes through one TranscriptionModelBackend per model family.
//
// Thread-safe; its state is guarded by one mutex that is never held while calling a back end, a
// store or a handler. Downloads and preparations run on threads of their own and go on when the
// caller that started them stops waiting; destroying the service stops them and waits for them.
#pragma once

#include <map>
#include <memory>

#include "kestu/Transcription/TranscriptionModelManaging.h"
#include "kestu/Transcription/TranscriptionModelSelectionStoring.h"

namespace kestu {

class LocalTranscriptionService final : public TranscriptionModelManaging, public SpeechTranscribing {
public:
    using Backends = std::map<TranscriptionModelFamily, std::shared_ptr<TranscriptionModelBackend>>;

    LocalTranscriptionService(Backends backends, std::shared_ptr<TranscriptionModelSelectionStoring> selectionStore,
                              std::shared_ptr<TranscriptionLanguageSelectionStoring> languageSelectionStore);
    ~LocalTranscriptionService() override;

    LocalTranscriptionService(const LocalTranscriptionService&) = delete;
    LocalTranscriptionService& operator=(const LocalTranscriptionService&) = delete;

    // TranscriptionModelManaging
    TranscriptionModelSnapshot loadModels() override;
    void validateModel(TranscriptionModelID model) override;
    void selectDefaultModel(TranscriptionModelID model) override;
    void selectDefaultLanguage(const TranscriptionLanguageID& language) override;
    void downloadModel(TranscriptionModelID model, const DownloadProgressHandler& progress,
                       std::stop_token stop = {}) override;

    // SpeechTranscribing: the kept session when it is for this model, else a new one (downloading
    // the model first when needed). The caller that starts a preparation gets its failure as
    // TranscriptionFailure::modelPreparation; a caller that joins it gets the failure unchanged.
    std::shared_ptr<SpeechTranscriptionSession> prepareSession(TranscriptionModelID model,
                                                               std::stop_token stop = {}) override;

    // The back end of the model's family; TranscriptionModelServiceError::unsupportedModel
    // without one.
    std::shared_ptr<TranscriptionModelBackend> backend(TranscriptionModelID model) const;

    // Applies a download fraction to the model's state while it is downloading (clamped to 0-1).
    void updateDownloadProgress(TranscriptionModelID model, double fraction);

private:
    struct Core;
    class TaskThreads;
    std::shared_ptr<Core> core_;
    std::unique_ptr<TaskThreads> threads_;
};

}  // namespace kestu
