/*
 * Tests the live dependency graph built from an environment rooted in a temporary folder. It
 * checks that shared roles are filled by one object, that stores and model files sit under that
 * folder, and that a test endpoint overrides server addresses only when it is loopback. It also
 * checks that injected engines are used and that a database failure stops the build before other
 * files appear. The last test drives the quit sequence through AppCoordinator and the library view
 * model.
 */
#include "kestu/App/AppDependencies.h"
#include "kestu/Transcription/OfflineSpeakerDiarizer.h"
#include "kestu/Transcription/ParakeetTranscriptionModelBackend.h"
#include "kestu/Transcription/WhisperTranscriptionModelBackend.h"

#include "kestu/AI/OllamaServerRuntime.h"
#include "kestu/Transcription/LocalMeetingTranscriber.h"
#include "kestu/Transcription/LocalTranscriptionService.h"
#include "kestu/Transcription/TranscriptionPipeline.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "platform/diarizer/OfflineDiarizer.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace kestu;
using kestu::testing::TemporaryDirectory;

namespace {

AppEnvironment testEnvironment(const TemporaryDirectory& folder) {
    // Every path in the environment is derived from the temporary folder, and the tests below
    // check several of them.
    AppEnvironment environment = AppEnvironment::inFolder(folder.path());
    environment.ollamaAddress = "http://127.0.0.1:9";  // nothing listens; nothing is asked either
    environment.audioSink = "fakesink";
    return environment;
}

// A diarizer that finds no speakers. Only its identity matters, to see that an injected engine
// takes its place.
struct RecordingDiarizer final : SpeakerDiarizing {
    void prepare(std::stop_token) override {}
    std::vector<SpeakerInterval> diarize(const NormalizedAudio&, std::stop_token, const WorkAdvancedHandler&) override {
        return {};
    }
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
    // The model and language roles are the same object, and saves made through it show up in the
    // manager's loadModels snapshot.
    EXPECT_EQ(modelStore, languageStore);
    modelStore->saveDefaultModel(TranscriptionModelID::whisperSmall);
    languageStore->saveDefaultLanguage(TranscriptionLanguageID("de"));
    const auto snapshot = graph.transcription.modelManager->loadModels();
    EXPECT_EQ(snapshot.selectedModelID, TranscriptionModelID::whisperSmall);
    EXPECT_EQ(snapshot.selectedLanguageID, TranscriptionLanguageID("de"));
    // Saving writes the defaults file into the application folder.
    EXPECT_TRUE(std::filesystem::exists(folder / "defaults.json"));

    // The manager is the pipeline's speech transcriber.
    auto* manager = dynamic_cast<LocalTranscriptionService*>(graph.transcription.modelManager.get());
    ASSERT_NE(manager, nullptr);
    auto* transcriber = dynamic_cast<LocalMeetingTranscriber*>(graph.meetings.transcriber.get());
    ASSERT_NE(transcriber, nullptr);
    auto* pipeline = dynamic_cast<TranscriptionPipeline*>(transcriber->runner.get());
    ASSERT_NE(pipeline, nullptr);
    // The pipeline transcribes with the very object that manages the models, not with a copy of
    // another type.
    EXPECT_EQ(dynamic_cast<LocalTranscriptionService*>(pipeline->transcriber.get()), manager);
    EXPECT_NE(dynamic_cast<OfflineSpeakerDiarizer*>(pipeline->diarizer.get()), nullptr);

    // Both engine families, with their files in the application folder.
    auto parakeet = std::dynamic_pointer_cast<ParakeetTranscriptionModelBackend>(
        manager->backend(TranscriptionModelID::parakeetTDTv3));
    ASSERT_TRUE(parakeet);
    // Each engine family keeps its models in its own subfolder under Models.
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
    // Exactly one provider is registered, and the graph also carries a resource releaser.
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].id, AIProviderID("ollama"));
    EXPECT_TRUE(graph.ai.resourceReleaser);
    EXPECT_TRUE(graph.ai.summaryGenerator);
    EXPECT_TRUE(graph.ai.defaultModelStore);
    auto* runtime = dynamic_cast<OllamaServerRuntime*>(graph.ai.serverRuntime.get());
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->host(), "http://127.0.0.1:9");
    // The runtime keeps the environment's address but launches nothing while the graph is built.
    EXPECT_FALSE(runtime->ownsServerProcess()) << "building the graph starts no server";

    EXPECT_TRUE(graph.meetings.repository);
    EXPECT_TRUE(graph.meetings.recorder);
    EXPECT_TRUE(graph.meetings.audioPlayer);
    // Building the graph creates the database file.
    EXPECT_TRUE(std::filesystem::exists(folder / "kestu.sqlite"));
}

TEST(AppDependencies, TheSystemModelWiringHasNothingToRelease) {
    TemporaryDirectory folder;
    AppEnvironment environment = testEnvironment(folder);
    environment.hasSystemLanguageModel = true;
    const AppDependencies graph = AppDependencies::live(environment);
    // With the system language model there is no releaser.
    EXPECT_FALSE(graph.ai.resourceReleaser);
    EXPECT_EQ(graph.ai.registry.get() != nullptr, true);
    // Casting to void* yields the address of the most-derived object, so this shows the registry
    // and the summary generator are one object even though they are seen through different
    // interfaces.
    EXPECT_EQ(dynamic_cast<void*>(graph.ai.registry.get()), dynamic_cast<void*>(graph.ai.summaryGenerator.get()));
}

TEST(AppDependencies, EveryModelStartsNotDownloadedInAnEmptyFolder) {
    TemporaryDirectory folder;
    const AppDependencies graph = AppDependencies::live(testEnvironment(folder));
    const auto snapshot = graph.transcription.modelManager->loadModels();
    // Seven models are listed, all not downloaded, and listing them must not create the Models
    // folder.
    ASSERT_EQ(snapshot.states.size(), 7u);
    for (const auto& [model, state] : snapshot.states) {
        EXPECT_EQ(state, TranscriptionModelState::notDownloaded()) << static_cast<int>(model);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "Models")) << "looking creates no model folder";
}

TEST(AppDependencies, TheDiarizerKeepsItsModelsInTheApplicationFolder) {
    TemporaryDirectory folder;
    // The tiny random-weight models, placed where the diarizer's store keeps them; the hub address
    // leads nowhere, so preparing succeeds only from this folder.
    const platform::diarizer::ModelStore store{folder / "Models" / "DiarizerEngine", "http://127.0.0.1:9"};
    const std::filesystem::path fixtures = std::filesystem::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures";
    for (const auto& [kind, name] : {std::pair{platform::diarizer::ModelKind::voiceActivity, "tiny-vad-speech.nemo"},
                                     std::pair{platform::diarizer::ModelKind::speakerEmbedding, "tiny-titanet-a.nemo"}}) {
        std::filesystem::create_directories(platform::diarizer::modelFile(store, kind).parent_path());
        std::filesystem::copy_file(fixtures / name, platform::diarizer::modelFile(store, kind));
    }
    AppEnvironment environment = testEnvironment(folder);
    // Passing the same hub address makes the graph's diarizer store resolve to the folder prepared
    // above.
    environment.diarizerHubAddress = store.hubBaseURL;
    const AppDependencies graph = AppDependencies::live(environment);
    auto* transcriber = dynamic_cast<LocalMeetingTranscriber*>(graph.meetings.transcriber.get());
    auto* pipeline = dynamic_cast<TranscriptionPipeline*>(transcriber->runner.get());
    auto* diarizer = dynamic_cast<OfflineSpeakerDiarizer*>(pipeline->diarizer.get());
    ASSERT_NE(diarizer, nullptr);
    EXPECT_NO_THROW(diarizer->prepare({}));
    EXPECT_TRUE(diarizer->isPrepared());
}

TEST(AppDependencies, ATestEndpointReplacesEveryServerAddressOnlyWhenItIsLoopback) {
    const AppEnvironment usual = AppEnvironment::standard();
    EXPECT_EQ(usual.diarizerModelFolder, diarizerModelFolder());
    EXPECT_EQ(usual.diarizerHubAddress, "https://huggingface.co");
    struct Case {
        const char* endpoint;
        bool accepted;
    };
    for (const Case& c : {Case{"http://127.0.0.1:8123", true}, Case{"http://[::1]:8123", true},
                          Case{"https://127.0.0.1:8123", false}, Case{"http://example.com:8123", false},
                          Case{"http://127.0.0.1.example.com", false}, Case{"not a url", false}}) {
        ::setenv("KESTU_TEST_ENDPOINT", c.endpoint, 1);
        // The variable is cleared straight after reading, so later tests see the standard
        // environment.
        const AppEnvironment environment = AppEnvironment::standard();
        ::unsetenv("KESTU_TEST_ENDPOINT");
        for (const std::string& address : {environment.ollamaAddress, environment.whisperHubAddress,
                                           environment.parakeetHubAddress, environment.diarizerHubAddress}) {
            // An accepted endpoint replaces all four server addresses.
            EXPECT_EQ(address == c.endpoint, c.accepted) << c.endpoint << " " << address;
        }
        if (!c.accepted) {
            // A rejected endpoint changes none of them.
            EXPECT_EQ(environment.ollamaAddress, usual.ollamaAddress);
            EXPECT_EQ(environment.whisperHubAddress, usual.whisperHubAddress);
            EXPECT_EQ(environment.parakeetHubAddress, usual.parakeetHubAddress);
            EXPECT_EQ(environment.diarizerHubAddress, usual.diarizerHubAddress);
        }
    }
}

TEST(AppDependencies, InjectedEnginesTakeTheirPlaces) {
    TemporaryDirectory folder;
    AppEnvironment environment = testEnvironment(folder);
    auto diarizer = std::make_shared<RecordingDiarizer>();
    environment.diarizer = diarizer;
    const AppDependencies graph = AppDependencies::live(environment);
    auto* transcriber = dynamic_cast<LocalMeetingTranscriber*>(graph.meetings.transcriber.get());
    auto* pipeline = dynamic_cast<TranscriptionPipeline*>(transcriber->runner.get());
    // An injected diarizer is used by the pipeline as it is.
    EXPECT_EQ(pipeline->diarizer.get(), diarizer.get());
}

TEST(AppDependencies, ADatabaseThatCannotBeOpenedStopsBeforeAnythingElse) {
    TemporaryDirectory folder;
    {
        // A plain file named "file" sits where the database's folder would have to be created, so
        // opening the database fails.
        std::ofstream blocker(folder / "file");
        blocker << "not a folder";
    }
    AppEnvironment environment = testEnvironment(folder);
    environment.databaseURL = folder / "file" / "Kestu" / "kestu.sqlite";
    EXPECT_ANY_THROW(AppDependencies::live(environment));
    // Neither the defaults file nor the recordings root exists afterwards, which shows the
    // database is opened before either is created.
    EXPECT_FALSE(std::filesystem::exists(environment.userDefaultsFile));
    EXPECT_FALSE(std::filesystem::exists(environment.recordingsRoot));
}

// --- The graph under the library view model and the quit sequence ---------------------------------

#include "kestu/App/AppCoordinator.h"
#include "kestu/LibraryViewModel/MeetingLibraryFactory.h"
#include "kestu/LibraryViewModel/PendingOperation.h"

#include "QtTestApplication.h"

TEST(AppDependencies, TheLibraryViewModelDrivesTheQuitSequence) {
    kestu::testing::testApplication();
    TemporaryDirectory folder;
    MeetingLibraryViewModel* builtOn = nullptr;
    RecordingSessionControl* builtWith = nullptr;
    // The panel factory records which view model and session it was given and returns an empty
    // panel.
    auto coordinator = std::make_shared<AppCoordinator>(
        AppDependencies::live(testEnvironment(folder)),
        [&](MeetingLibraryViewModel& viewModel, RecordingSessionControl& session) {
            builtOn = &viewModel;
            builtWith = &session;
            return std::shared_ptr<RecordingControlPanel>();
        });
    MeetingLibraryViewModel* viewModel = coordinator->meetingLibraryFactory().viewModel();
    EXPECT_EQ(builtOn, viewModel) << "the panel shows the library's view model";
    EXPECT_EQ(builtWith, &coordinator->recordingSession()) << "its card stops what the quit sequence stops";
    viewModel->load();
    // Loading runs asynchronously, so events are processed until the view model stops being busy.
    ASSERT_TRUE(kestu::testing::processEventsUntil([&] { return !viewModel->isBusy(); }));
    EXPECT_FALSE(coordinator->recordingSession().hasRecordingMeeting());

    // Ignores the callback, so any question would leave the quit sequence waiting forever.
    // Termination can complete only if nothing is asked.
    struct Confirmation final : QuitConfirmationAsking {
        int asked = 0;
        void ask(std::function<void(bool)>) override { ++asked; }
    };
    auto confirmation = std::make_shared<Confirmation>();
    KestuAppDelegate delegate(confirmation);
    delegate.setCoordinator(coordinator);
    bool terminated = false;
    ApplicationTerminator terminator(delegate, [&] { terminated = true; });
    // With no meeting recording, termination should go through without asking for confirmation.
    terminator.requestTermination();
    ASSERT_TRUE(kestu::testing::processEventsUntil([&] { return terminated; }));
    EXPECT_EQ(confirmation->asked, 0) << "nothing records: no question";
    // Waits for the worker that releases resources before the test tears the graph down.
    coordinator->releaseWorker().wait();
}
