// The three groups of services the application graph hands to the library and settings
// factories. Every member is an interface; the graph owns the implementations.
#pragma once

#include "kestu/AI/AIModelSelectionStore.h"
#include "kestu/AI/AIProvider.h"
#include "kestu/AI/DiscussionSummaryService.h"
#include "kestu/AI/OllamaProvider.h"
#include "kestu/AI/OllamaServerRuntime.h"
#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Audio/MeetingAudioPlaying.h"
#include "kestu/Audio/MeetingRecording.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Transcription/MeetingTranscribing.h"
#include "kestu/Transcription/TranscriptionModelManaging.h"
#include "kestu/Transcription/TranscriptionModelSelectionStoring.h"

#include <memory>

namespace kestu {

struct MeetingServices {
    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<MeetingAssetStoring> assets;
    std::shared_ptr<MeetingRecording> recorder;
    std::shared_ptr<MeetingTranscribing> transcriber;
    std::shared_ptr<MeetingAudioPlaying> audioPlayer;
};

struct TranscriptionServices {
    std::shared_ptr<TranscriptionModelManaging> modelManager;
    std::shared_ptr<TranscriptionModelSelectionStoring> defaultModelStore;
    std::shared_ptr<TranscriptionLanguageSelectionStoring> defaultLanguageStore;
};

struct AIServices {
    std::shared_ptr<AIModelRegistering> registry;
    std::shared_ptr<AIModelSelectionStoring> defaultModelStore;
    std::shared_ptr<DiscussionSummaryGenerating> summaryGenerator;
    // Absent where the summary path holds nothing to release at quit.
    std::shared_ptr<AIResourceReleasing> resourceReleaser;
    std::shared_ptr<OllamaServerManaging> serverRuntime;
};

} // namespace kestu
