/*
 * Builds the application's service graph from an AppEnvironment. `standard()` takes every location
 * and server address from the user's folders and the libraries' defaults, and sends all hub and
 * Ollama addresses to a loopback test server when one is named. `inFolder()` starts from that and
 * moves only the file locations under one folder. `live()` opens the database before anything
 * else, then builds the services, passing single instances such as the defaults file and the
 * selection stores to several of them, and packs the result into the three service bundles.
 */
#include "kestu/App/AppDependencies.h"

#include "kestu/AI/AIModelSelectionStore.h"
#include "kestu/AI/LanguageModelWiring.h"
#include "kestu/AI/OllamaServerRuntime.h"
#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Audio/MeetingAudioPlaying.h"
#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "kestu/Storage/AppDatabase.h"
#include "kestu/Storage/SQLiteMeetingRepository.h"
#include "kestu/Transcription/LocalMeetingTranscriber.h"
#include "kestu/Transcription/LocalTranscriptionService.h"
#include "kestu/Transcription/OfflineSpeakerDiarizer.h"
#include "kestu/Transcription/ParakeetTranscriptionModelBackend.h"
#include "kestu/Transcription/ResamplingAudioFileLoader.h"
#include "kestu/Transcription/TranscriptionPipeline.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "kestu/Transcription/WhisperTranscriptionModelBackend.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/http/Url.h"
#include "platform/hub/HubClient.h"

#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>

namespace kestu {

namespace {

// The loopback server named by $KESTU_TEST_ENDPOINT, if it names one.
std::optional<std::string> testEndpoint() {
    // An unset variable and an empty one are treated alike: no override.
    const char* value = std::getenv("KESTU_TEST_ENDPOINT");
    if (!value || !*value) return std::nullopt;
    // Text that does not parse as a URL gives no value here and is refused below.
    const std::optional<platform::http::Url> url = platform::http::Url::parse(value);
    const bool loopback = url && url->scheme == "http" && url->host &&
                          (*url->host == "127.0.0.1" || *url->host == "[::1]" || *url->host == "::1");
    if (!loopback) {
        std::fprintf(stderr, "Kestu ignores KESTU_TEST_ENDPOINT: only a plain-http loopback address is accepted\n");
        return std::nullopt;
    }
    // The text is returned as given, not rebuilt from the parsed URL, so its port and path stay
    // unchanged.
    return std::string(value);
}

}  // namespace

AppEnvironment AppEnvironment::standard() {
    AppEnvironment environment;
    environment.databaseURL = AppDatabase::defaultURL();
    environment.recordingsRoot = MeetingAssetStore::defaultRootDirectory();
    environment.userDefaultsFile = platform::defaults::UserDefaults::standardFile("Kestu");
    environment.whisperDownloadBase = WhisperTranscriptionModelBackend::defaultDownloadBase();
    environment.whisperHubAddress = WhisperTranscriptionModelBackend::defaultHubBaseAddress();
    environment.parakeetStoreRoot = ParakeetTranscriptionModelBackend::defaultStoreRoot();
    environment.parakeetHubAddress = ParakeetTranscriptionModelBackend::defaultHubBaseAddress();
    environment.diarizerModelFolder = kestu::diarizerModelFolder();
    // The diarizer hub comes from the hub client's default settings, not from a backend as the two
    // speech hubs do.
    environment.diarizerHubAddress = platform::hub::HubSettings{}.baseAddress;
    // Qt's own cache folder for an application named "Kestu" without an organisation.
    environment.cacheFolder =
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString() + "/Kestu";
    environment.ollamaAddress = defaultLocalServerURL();
    // A single chained assignment puts the same endpoint into four addresses. Download folders and
    // store roots stay as set above.
    if (const std::optional<std::string> endpoint = testEndpoint()) {
        environment.whisperHubAddress = environment.parakeetHubAddress = environment.diarizerHubAddress =
            environment.ollamaAddress = *endpoint;
    }
    return environment;
}

// Only paths are replaced, so the addresses from `standard()`, including any test endpoint, are
// kept. For example, folder "/tmp/t" gives the database "/tmp/t/kestu.sqlite" and the Whisper
// models "/tmp/t/Models/WhisperEngine".
AppEnvironment AppEnvironment::inFolder(const std::filesystem::path& folder) {
    AppEnvironment environment = standard();
    environment.databaseURL = folder / "kestu.sqlite";
    environment.recordingsRoot = folder / "Meetings";
    environment.userDefaultsFile = folder / "defaults.json";
    environment.whisperDownloadBase = folder / "Models" / "WhisperEngine";
    environment.parakeetStoreRoot = folder / "Models" / "ParakeetEngine";
    environment.diarizerModelFolder = folder / "Models" / "DiarizerEngine";
    environment.cacheFolder = folder / "Cache";
    return environment;
}

AppDependencies AppDependencies::live() { return live(AppEnvironment::standard()); }

AppDependencies AppDependencies::live(const AppEnvironment& environment) {
    // The only step that can fail comes first, so a failure leaves nothing behind.
    return live(environment, AppDatabase::open(environment.databaseURL));
}

AppDependencies AppDependencies::live(const AppEnvironment& environment, std::shared_ptr<AppDatabase> database) {

    // The bundle below gets its own shared copy made from this store.
    const MeetingAssetStore assets(environment.recordingsRoot);
    const auto defaults = std::make_shared<platform::defaults::UserDefaults>(environment.userDefaultsFile);
    // A single object fills both selection roles, here and in the transcription bundle.
    const auto selectionStore = std::make_shared<UserDefaultsTranscriptionModelSelectionStore>(defaults);

    // Both built-in engines are constructed even when the environment replaces them.
    LocalTranscriptionService::Backends backends = {
        {TranscriptionModelFamily::parakeet,
         std::make_shared<ParakeetTranscriptionModelBackend>(environment.parakeetStoreRoot,
                                                             environment.parakeetHubAddress)},
        {TranscriptionModelFamily::whisper,
         std::make_shared<WhisperTranscriptionModelBackend>(environment.whisperDownloadBase,
                                                            environment.whisperHubAddress)},
    };
    // `operator[]` replaces the built engine of a family and adds a family that has none, so a
    // test can swap one engine and keep the other.
    for (const auto& [family, backend] : environment.speechBackends) backends[family] = backend;
    const auto transcriptionService =
        std::make_shared<LocalTranscriptionService>(std::move(backends), selectionStore, selectionStore);

    // An injected diarizer wins. Otherwise the offline one loads its models from the folder and
    // hub in the environment.
    const std::shared_ptr<SpeakerDiarizing> diarizer =
        environment.diarizer ? environment.diarizer
                             : std::make_shared<OfflineSpeakerDiarizer>(offlineDiarizerFactory(
                                   environment.diarizerModelFolder, environment.diarizerHubAddress));

    // This runtime is shared by the language-model wiring and the AI bundle.
    const std::shared_ptr<OllamaServerManaging> serverRuntime = OllamaServerRuntime::live(environment.ollamaAddress);
    LanguageModelServices languageModels = makeLanguageModelServices(
        environment.hasSystemLanguageModel ? LanguageModelWiring::foundationModels : LanguageModelWiring::ollamaRegistry,
        serverRuntime, environment.ollamaAddress);
    // Shares the defaults object with the transcription selection store, so both selections live
    // in the same defaults file.
    const auto aiSelectionStore = std::make_shared<UserDefaultsAIModelSelectionStore>(defaults);

    const auto repository = std::make_shared<SQLiteMeetingRepository>(database->writer());
    const auto recorder = std::make_shared<PulseAudioMeetingRecorder>(assets, nullptr, environment.soundServer);
    // Audio files are loaded and resampled, then transcribed, diarized and assembled into a
    // transcript by a default TranscriptAssembler.
    const auto pipeline = std::make_shared<TranscriptionPipeline>(std::make_shared<ResamplingAudioFileLoader>(),
                                                                  transcriptionService, diarizer, TranscriptAssembler{});
    const auto transcriber = std::make_shared<LocalMeetingTranscriber>(assets, pipeline);
    const auto audioPlayer = std::make_shared<GStreamerMeetingAudioPlayer>(assets, environment.audioSink);

    AppDependencies graph;
    graph.meetings = MeetingServices{repository, std::make_shared<MeetingAssetStore>(assets), recorder, transcriber,
                                     audioPlayer};
    graph.transcription = TranscriptionServices{transcriptionService, selectionStore, selectionStore};
    graph.ai = AIServices{languageModels.registry, aiSelectionStore, languageModels.summaryGenerator,
                          languageModels.resourceReleaser, serverRuntime};
    return graph;
}

}  // namespace kestu
