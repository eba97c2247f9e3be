/*
 * Builds the two settings view models, giving each the use cases it needs over the shared
 * services.
 */
#include "kestu/Settings/SettingsFactory.h"

namespace kestu {
namespace {

// All four use cases are built over the same model manager.
std::unique_ptr<TranscriptionSettingsViewModel> makeTranscriptionViewModel(const TranscriptionServices& services) {
    const auto& manager = services.modelManager;
    return std::make_unique<TranscriptionSettingsViewModel>(TranscriptionSettingsViewModel::Dependencies{
        .loadModels = std::make_shared<DefaultLoadTranscriptionModelsUseCase>(manager),
        .downloadModel = std::make_shared<DefaultDownloadTranscriptionModelUseCase>(manager),
        .selectDefaultModel = std::make_shared<DefaultSelectDefaultTranscriptionModelUseCase>(manager),
        .selectDefaultLanguage = std::make_shared<DefaultSelectDefaultTranscriptionLanguageUseCase>(manager),
    });
}

// Both use cases share the bundle's registry and default-model store.
std::unique_ptr<AISettingsViewModel> makeAIViewModel(const AIServices& services) {
    return std::make_unique<AISettingsViewModel>(AISettingsViewModel::Dependencies{
        .loadModels = std::make_shared<DefaultLoadAIModelsUseCase>(services.registry, services.defaultModelStore),
        .selectDefaultModel =
            std::make_shared<DefaultSelectDefaultAIModelUseCase>(services.registry, services.defaultModelStore),
    });
}

}  // namespace

// Members are initialised in declaration order, so the transcription view model is built first.
SettingsFactory::SettingsFactory(TranscriptionServices transcription, AIServices ai)
    : transcriptionViewModel_(makeTranscriptionViewModel(transcription)), aiViewModel_(makeAIViewModel(ai)) {}

}  // namespace kestu
