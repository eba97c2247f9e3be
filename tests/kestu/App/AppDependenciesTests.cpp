#include "kestu/App/AppDependencies.h"
#include "kestu/App/SpeechStandIns.h"
#include "kestu/Transcription/ParakeetTranscriptionModelBackend.h"
#include "kestu/Transcription/WhisperTranscriptionModelBackend.h"

#include "kestu/AI/OllamaServerRuntime.h"
#include "kestu/Transcription/LocalMeetingTranscriber.h"
#include "kestu/Transcription/LocalTranscriptionService.h"
#include "kestu/Transcription/TranscriptionPipeline.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kestu;
using kestu::testing::TemporaryDirectory;

namespace {

AppEnvironment testEnvironment(const TemporaryDirectory& folder) {
    AppEnvironment environment = AppEnvironment::inFolder(folder.path());
    environment.ollamaAddress = "http://127.0.0.1:9";  // nothing listens; nothing is asked either
    environment.audioSink = "fakesink";
    return environment;
}

struct RecordingDiarizer final : SpeakerDiarizing {
    void prepare(std::stop_token) override {}
    std::vector<SpeakerInterval> diarize(const NormalizedAudio&, std::stop_token) override { return {}; }
};

}  // namespace

TEST(AppDependencies, OneObjectServesEachSharedRole) {
    TemporaryDirectory folder;
    const AppDependencies graph = AppDependencies::live(testEnvironment(folder));

    // One selection store for the model, the language and the speech-model manager.
    auto* modelStore = dynamic_cast<UserDefaultsTranscriptionModelSelectionStore*>(graph.transcription.defaultModelStore.get());
    auto* languageStore =
        dynamic_cast<UserDefaultsTranscriptionModelSelectionStore*>(graph.transcription.defaultLanguageStore.get());
    ASSERT_NE(modelStore, nullptr);
    EXPECT_EQ(modelStore, languageStore);
    modelStore->saveDefaultModel(TranscriptionModelID::whisperSmall);
    languageStore->saveDefaultLanguage(TranscriptionLanguageID("de"));
    const auto snapshot = graph.transcription.modelManager->loadModels();
    EXPECT_EQ(snapshot.selectedModelID, TranscriptionModelID::whisperSmall);
    EXPECT_EQ(snapshot.selectedLanguageID, TranscriptionLanguageID("de"));
    EXPECT_TRUE(std::filesystem::exists(folder / "defaults.json"));

    // The manager is the pipeline's speech transcriber.
    auto* manager = dynamic_cast<LocalTranscriptionService*>(graph.transcription.modelManager.get());
    ASSERT_NE(manager, nullptr);
    auto* transcriber = dynamic_cast<LocalMeetingTranscriber*>(graph.meetings.transcriber.get());
    ASSERT_NE(transcriber, nullptr);
    auto* pipeline = dynamic_cast<TranscriptionPipeline*>(transcriber->runner.get());
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(dynamic_cast<LocalTranscriptionService*>(pipeline->transcriber.get()), manager);
    EXPECT_NE(dynamic_cast<NoSpeakerDiarizer*>(pipeline->diarizer.get()), nullptr);

    // Both engine families, with their files in the application folder.
    auto parakeet = std::dynamic_pointer_cast<ParakeetTranscriptionModelBackend>(
        manager->backend(TranscriptionModelID::parakeetTDTv3));
    ASSERT_TRUE(parakeet);
    EXPECT_EQ(parakeet->storeRoot, folder / "Models" / "ParakeetEngine");
    auto whisper = std::dynamic_pointer_cast<WhisperTranscriptionModelBackend>(
        manager->backend(TranscriptionModelID::whisperSmall));
    ASSERT_TRUE(whisper);
    EXPECT_EQ(whisper->downloadBase, folder / "Models" / "WhisperEngine");

    // One recordings root everywhere.
    EXPECT_EQ(transcriber->assets.rootDirectory(), folder / "Meetings");
    auto* assets = dynamic_cast<MeetingAssetStore*>(graph.meetings.assets.get());
    ASSERT_NE(assets, nullptr);
    EXPECT_EQ(assets->rootDirectory(), folder / "Meetings");

    // The Ollama registry wiring: one provider, which also releases the models at quit.
    const auto providers = graph.ai.registry->providerDescriptors();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].id, AIProviderID("ollama"));
    EXPECT_TRUE(graph.ai.resourceReleaser);
    EXPECT_TRUE(graph.ai.summaryGenerator);
    EXPECT_TRUE(graph.ai.defaultModelStore);
    auto* runtime = dynamic_cast<OllamaServerRuntime*>(graph.ai.serverRuntime.get());
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->host(), "http://127.0.0.1:9");
    EXPECT_FALSE(runtime->ownsServerProcess()) << "building the graph starts no server";

    EXPECT_TRUE(graph.meetings.repository);
    EXPECT_TRUE(graph.meetings.recorder);
    EXPECT_TRUE(graph.meetings.audioPlayer);
    EXPECT_TRUE(std::filesystem::exists(folder / "kestu.sqlite"));
}

TEST(AppDependencies, TheSystemModelWiringHasNothingToRelease) {
    TemporaryDirectory folder;
    AppEnvironment environment = testEnvironment(folder);
    environment.hasSystemLanguageModel = true;
    const AppDependencies graph = AppDependencies::live(environment);
    EXPECT_FALSE(graph.ai.resourceReleaser);
    EXPECT_EQ(graph.ai.registry.get() != nullptr, true);
    EXPECT_EQ(dynamic_cast<void*>(graph.ai.registry.get()), dynamic_cast<void*>(graph.ai.summaryGenerator.get()));
}

TEST(AppDependencies, EveryModelStartsNotDownloadedInAnEmptyFolder) {
    TemporaryDirectory folder;
    const AppDependencies graph = AppDependencies::live(testEnvironment(folder));
    const auto snapshot = graph.transcription.modelManager->loadModels();
    ASSERT_EQ(snapshot.states.size(), 7u);
    for (const auto& [model, state] : snapshot.states) {
        EXPECT_EQ(state, TranscriptionModelState::notDownloaded()) << static_cast<int>(model);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "Models")) << "looking creates no model folder";
}

TEST(AppDependencies, InjectedEnginesTakeTheirPlaces) {
    TemporaryDirectory folder;
    AppEnvironment environment = testEnvironment(folder);
    auto diarizer = std::make_shared<RecordingDiarizer>();
    environment.diarizer = diarizer;
    const AppDependencies graph = AppDependencies::live(environment);
    auto* transcriber = dynamic_cast<LocalMeetingTranscriber*>(graph.meetings.transcriber.get());
    auto* pipeline = dynamic_cast<TranscriptionPipeline*>(transcriber->runner.get());
    EXPECT_EQ(pipeline->diarizer.get(), diarizer.get());
}

TEST(AppDependencies, ADatabaseThatCannotBeOpenedStopsBeforeAnythingElse) {
    TemporaryDirectory folder;
    {
        std::ofstream blocker(folder / "file");
        blocker << "not a folder";
    }
    AppEnvironment environment = testEnvironment(folder);
    environment.databaseURL = folder / "file" / "Kestu" / "kestu.sqlite";
    EXPECT_ANY_THROW(AppDependencies::live(environment));
    EXPECT_FALSE(std::filesystem::exists(environment.userDefaultsFile));
    EXPECT_FALSE(std::filesystem::exists(environment.recordingsRoot));
}

// --- The graph under the library view model and the quit sequence ---------------------------------

#include "kestu/App/AppCoordinator.h"
#include "kestu/App/LibraryViewModelSession.h"
#include "kestu/Workflow/MeetingLibraryFactory.h"
#include "kestu/Workflow/PendingOperation.h"

#include "QtTestApplication.h"

TEST(AppDependencies, TheLibraryViewModelDrivesTheQuitSequence) {
    kestu::testing::testApplication();
    TemporaryDirectory folder;
    const AppDependencies graph = AppDependencies::live(testEnvironment(folder));
    MeetingLibraryFactory factory(graph.meetings, graph.transcription, graph.ai);
    auto session = std::make_shared<LibraryViewModelSession>(factory.viewModel());
    factory.viewModel()->load();
    ASSERT_TRUE(kestu::testing::processEventsUntil([&] { return !factory.viewModel()->isBusy(); }));
    EXPECT_FALSE(session->hasRecordingMeeting());

    struct Confirmation final : QuitConfirmationAsking {
        int asked = 0;
        void ask(std::function<void(bool)>) override { ++asked; }
    };
    auto confirmation = std::make_shared<Confirmation>();
    auto coordinator = std::make_shared<AppCoordinator>(session, graph.ai.resourceReleaser, graph.ai.serverRuntime);
    KestuAppDelegate delegate(confirmation);
    delegate.setCoordinator(coordinator);
    bool terminated = false;
    ApplicationTerminator terminator(delegate, [&] { terminated = true; });
    terminator.requestTermination();
    ASSERT_TRUE(kestu::testing::processEventsUntil([&] { return terminated; }));
    EXPECT_EQ(confirmation->asked, 0) << "nothing records: no question";
    coordinator->releaseWorker().wait();
}
