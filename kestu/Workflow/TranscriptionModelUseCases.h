// The four actions of the speech-model settings: list the models with the defaults, download a
// model, and choose the default model and the default language. Each forwards to the
// speech-model manager; its failures reach the caller unchanged.
#pragma once

#include "kestu/Model/TranscriptionModel.h"
#include "kestu/Transcription/TranscriptionModelManaging.h"

#include <memory>

namespace kestu {

// One interface per action, so a caller depends only on the action it uses; the Default structs
// below implement them.
class LoadTranscriptionModelsUseCase {
public:
    virtual ~LoadTranscriptionModelsUseCase() = default;
    // Never fails.
    virtual TranscriptionModelSnapshot execute() = 0;
};

class DownloadTranscriptionModelUseCase {
public:
    virtual ~DownloadTranscriptionModelUseCase() = default;
    // `progress` receives the fraction done, 0 to 1, on a thread of the manager.
    virtual void execute(TranscriptionModelID model, const DownloadProgressHandler& progress) = 0;
};

class SelectDefaultTranscriptionModelUseCase {
public:
    virtual ~SelectDefaultTranscriptionModelUseCase() = default;
    virtual void execute(TranscriptionModelID model) = 0;
};

class SelectDefaultTranscriptionLanguageUseCase {
public:
    virtual ~SelectDefaultTranscriptionLanguageUseCase() = default;
    virtual void execute(const TranscriptionLanguageID& language) = 0;
};

// Each Default struct holds its own shared pointer, so all four can share one manager and keep it
// alive while any of them lives.
struct DefaultLoadTranscriptionModelsUseCase final : LoadTranscriptionModelsUseCase {
    std::shared_ptr<TranscriptionModelManaging> modelManager;

    explicit DefaultLoadTranscriptionModelsUseCase(std::shared_ptr<TranscriptionModelManaging> modelManager)
        : modelManager(std::move(modelManager)) {}
    // Nothing here catches, so the promise that this never fails rests on loadModels not throwing.
    TranscriptionModelSnapshot execute() override { return modelManager->loadModels(); }
};

struct DefaultDownloadTranscriptionModelUseCase final : DownloadTranscriptionModelUseCase {
    std::shared_ptr<TranscriptionModelManaging> modelManager;

    explicit DefaultDownloadTranscriptionModelUseCase(std::shared_ptr<TranscriptionModelManaging> modelManager)
        : modelManager(std::move(modelManager)) {}
    void execute(TranscriptionModelID model, const DownloadProgressHandler& progress) override {
        // Blocks for as long as downloadModel does; the handler is passed on by reference,
        // untouched.
        modelManager->downloadModel(model, progress);
    }
};

struct DefaultSelectDefaultTranscriptionModelUseCase final : SelectDefaultTranscriptionModelUseCase {
    std::shared_ptr<TranscriptionModelManaging> modelManager;

    explicit DefaultSelectDefaultTranscriptionModelUseCase(std::shared_ptr<TranscriptionModelManaging> modelManager)
        : modelManager(std::move(modelManager)) {}
    // Nothing here checks that the model is known or downloaded; any such rule, and its failure,
    // belongs to the manager.
    void execute(TranscriptionModelID model) override { modelManager->selectDefaultModel(model); }
};

struct DefaultSelectDefaultTranscriptionLanguageUseCase final : SelectDefaultTranscriptionLanguageUseCase {
    std::shared_ptr<TranscriptionModelManaging> modelManager;

    explicit DefaultSelectDefaultTranscriptionLanguageUseCase(
        std::shared_ptr<TranscriptionModelManaging> modelManager)
        : modelManager(std::move(modelManager)) {}
    // The language is passed on as given, with no check here.
    void execute(const TranscriptionLanguageID& language) override { modelManager->selectDefaultLanguage(language); }
};

} // namespace kestu
