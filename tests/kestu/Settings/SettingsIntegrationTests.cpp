// The settings view models built by the factory over the real services: the speech-model manager
// with the Whisper back end downloading from a fake model hub on 127.0.0.1, and the provider
// registry with the Ollama provider talking to a fake Ollama server on 127.0.0.1; the defaults
// are kept in a user-defaults file in a temporary folder.

#include "SettingsFakes.h"

#include "kestu/AI/AITestSupport.h"
#include "kestu/Settings/SettingsFactory.h"
#include "kestu/Transcription/LocalTranscriptionService.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "kestu/Transcription/WhisperTestHub.h"
#include "kestu/Transcription/WhisperTranscriptionModelBackend.h"
#include "kestu/AI/AIProviderRegistry.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ollama/testing/FakeOllamaServer.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace kestu;
using namespace kestu::testing;
using namespace std::chrono_literals;
using platform::defaults::UserDefaults;
using platform::ollama::testing::FakeOllamaServer;

namespace {

using Kind = TranscriptionModelState::Kind;

// Only the Whisper engine is given, and members build in declaration order so the folder and hub
// exist before the defaults and the service use them.
struct TranscriptionServicesFixture {
    TemporaryDirectory folder;
    WhisperHub hub;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(folder.path() / "defaults.json");
    std::shared_ptr<UserDefaultsTranscriptionModelSelectionStore> store =
        std::make_shared<UserDefaultsTranscriptionModelSelectionStore>(defaults);
    std::shared_ptr<LocalTranscriptionService> service = std::make_shared<LocalTranscriptionService>(
        LocalTranscriptionService::Backends{
            {TranscriptionModelFamily::whisper,
             std::make_shared<WhisperTranscriptionModelBackend>(folder.path() / "Whisper", hub.hub.baseURL())}},
        store, store);
};

}  // namespace

TEST(SettingsOverTheSpeechModelManager, DownloadWithProgressThenUseAsDefaultStoresTheFallbackLanguage) {
    testApplication();
    InstalledAnalytics analytics;
    TranscriptionServicesFixture services;
    // A language that no Whisper model accepts: the manager shows the fallback without storing it.
    services.defaults->setString(UserDefaultsTranscriptionModelSelectionStore::languageKey, "zz");
    // The empty AIServices leaves the AI side unconfigured; only transcription is used.
    SettingsFactory factory(TranscriptionServices{services.service, services.store, services.store}, AIServices{});
    auto& vm = factory.transcriptionViewModel();

    ASSERT_TRUE(finishes(Operation(vm.load())));
    // The defaults hold no model, so the Parakeet model is selected, and the stored "zz" reads
    // back as automatic.
    EXPECT_EQ(vm.selectedModelID(), TranscriptionModelID::parakeetTDTv3);
    EXPECT_EQ(vm.selectedLanguageID(), TranscriptionLanguageID::automatic());
    EXPECT_EQ(vm.state(TranscriptionModelID::whisperSmall).kind(), Kind::notDownloaded);
    // No Parakeet engine is given here: those models read as not supported.
    EXPECT_EQ(vm.state(TranscriptionModelID::parakeetTDTv3), TranscriptionModelState::failed("This transcription model is not supported"));

    std::vector<double> shown;
    // Every statesChanged while whisperSmall downloads records the progress the view model shows.
    QObject::connect(&vm, &TranscriptionSettingsViewModel::statesChanged, [&] {
        const auto state = vm.state(TranscriptionModelID::whisperSmall);
        if (state.kind() == Kind::downloading) shown.push_back(state.progress());
    });
    ASSERT_TRUE(finishes(Operation(vm.downloadModel(TranscriptionModelID::whisperSmall))));
    EXPECT_EQ(vm.state(TranscriptionModelID::whisperSmall).kind(), Kind::downloaded);
    EXPECT_FALSE(vm.downloadErrors().contains(TranscriptionModelID::whisperSmall));
    // At least two values come in, from 0.0 up to 1.0, never going back.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(shown.back(), 1.0);  // the manager reports 1.0 before its call returns
    EXPECT_EQ(analytics.events(), std::vector<std::string>{"transcription_model_downloaded"});

    // Choosing the model also writes the shown fallback language, replacing "zz" with "automatic".
    ASSERT_TRUE(finishes(Operation(vm.selectDefaultModel(TranscriptionModelID::whisperSmall))));
    EXPECT_EQ(vm.selectedModelID(), TranscriptionModelID::whisperSmall);
    EXPECT_EQ(vm.selectedLanguageID(), TranscriptionLanguageID::automatic());
    EXPECT_EQ(services.defaults->string(UserDefaultsTranscriptionModelSelectionStore::modelKey), "whisperSmall");
    EXPECT_EQ(services.defaults->string(UserDefaultsTranscriptionModelSelectionStore::languageKey), "automatic");

    ASSERT_TRUE(finishes(Operation(vm.selectDefaultLanguage(TranscriptionLanguageID("de")))));
    EXPECT_EQ(vm.selectedLanguageID(), TranscriptionLanguageID("de"));
    EXPECT_EQ(services.defaults->string(UserDefaultsTranscriptionModelSelectionStore::languageKey), "de");

    // The refused language leaves the selection and the stored "de" as they were and sends no
    // event.
    ASSERT_TRUE(finishes(Operation(vm.selectDefaultLanguage(TranscriptionLanguageID("zz")))));
    EXPECT_EQ(vm.languageError(), "The selected transcription model cannot use this language");
    EXPECT_EQ(vm.selectedLanguageID(), TranscriptionLanguageID("de"));
    // The refused language adds no event, so exactly three are recorded.
    EXPECT_EQ(analytics.events(), (std::vector<std::string>{"transcription_model_downloaded", "transcription_model_selected",
                                                            "transcription_language_selected"}));
}

TEST(SettingsOverTheSpeechModelManager, AFailedDownloadShowsTheManagersTextAndRetryWorks) {
    testApplication();
    TranscriptionServicesFixture services;
    // With this file missing on the hub, the download fails validation.
    services.hub.notFound = "tokenizer_config.json";
    SettingsFactory factory(TranscriptionServices{services.service, services.store, services.store}, AIServices{});
    auto& vm = factory.transcriptionViewModel();
    ASSERT_TRUE(finishes(Operation(vm.load())));
    ASSERT_TRUE(finishes(Operation(vm.downloadModel(TranscriptionModelID::whisperSmall))));
    const std::string text = "The downloaded model could not be validated. Try downloading it again";
    EXPECT_EQ(vm.downloadErrors().at(TranscriptionModelID::whisperSmall), text);
    EXPECT_EQ(vm.state(TranscriptionModelID::whisperSmall), TranscriptionModelState::failed(text));

    // With the file served again, the same download succeeds and its error entry goes away.
    services.hub.notFound.reset();
    ASSERT_TRUE(finishes(Operation(vm.downloadModel(TranscriptionModelID::whisperSmall))));
    EXPECT_FALSE(vm.downloadErrors().contains(TranscriptionModelID::whisperSmall));
    EXPECT_EQ(vm.state(TranscriptionModelID::whisperSmall).kind(), Kind::downloaded);
}

TEST(SettingsOverTheProviderRegistry, AFailingProviderKeepsTheDefaultUntilALoadDropsIt) {
    testApplication();
    InstalledAnalytics analytics;
    TemporaryDirectory folder;
    // The server sits in an optional so the test can stop it and start it again.
    std::optional<FakeOllamaServer> server{std::in_place};
    // Kept so the restarted server answers on the address the provider was built with.
    const std::uint16_t port = server->port();
    server->setModels({{.name = "qwen3:8b", .parameterSize = "8.2B"}, {.name = "gemma3:4b", .parameterSize = "4.3B"}});
    auto defaults = std::make_shared<UserDefaults>(folder.path() / "defaults.json");
    auto provider = std::make_shared<OllamaProvider>(server->baseURL(), std::make_shared<FakeServerRuntime>(),
                                                     OllamaProviderTimeouts{.request = 5s, .generation = 5s});
    auto registry = std::make_shared<AIProviderRegistry>(std::vector<std::shared_ptr<AIProvider>>{provider});
    AIServices ai;
    ai.registry = registry;
    ai.defaultModelStore = std::make_shared<UserDefaultsAIModelSelectionStore>(defaults);
    SettingsFactory factory(TranscriptionServices{}, ai);
    auto& vm = factory.aiViewModel();
    const AIModelSelection qwen{AIProviderID("ollama"), AIModelID("qwen3:8b")};

    ASSERT_TRUE(finishes(Operation(vm.load())));
    ASSERT_EQ(vm.providers().size(), 1u);
    EXPECT_EQ(vm.providers()[0].setupTitle, "Get Ollama");
    ASSERT_EQ(vm.models().at(AIProviderID("ollama")).size(), 2u);
    // gemma3:4b comes first in the listing, though the server was given qwen3:8b first.
    EXPECT_EQ(vm.models().at(AIProviderID("ollama"))[0].id, AIModelID("gemma3:4b"));
    EXPECT_FALSE(vm.selectedModel().has_value());

    ASSERT_TRUE(finishes(Operation(vm.selectDefaultModel(qwen))));
    EXPECT_EQ(vm.selectedModel(), qwen);
    // Selecting stores the choice under the AI key and records one analytics event.
    EXPECT_TRUE(defaults->contains(UserDefaultsAIModelSelectionStore::key));
    EXPECT_EQ(analytics.events(), std::vector<std::string>{"ai_summary_model_selected"});

    // The server goes away: the provider fails to list, and the stored default stays.
    server.reset();
    ASSERT_TRUE(finishes(Operation(vm.load())));
    // The failed load shows this text, leaves the model list empty and keeps the selected and
    // stored default.
    EXPECT_EQ(vm.errors().at(AIProviderID("ollama")), "Ollama is unavailable and could not be started automatically");
    EXPECT_TRUE(vm.models().at(AIProviderID("ollama")).empty());
    EXPECT_EQ(vm.selectedModel(), qwen);
    EXPECT_TRUE(defaults->contains(UserDefaultsAIModelSelectionStore::key));

    // A model the server no longer offers cannot be chosen, and fails when asked of the registry.
    ASSERT_TRUE(finishes(Operation(vm.selectDefaultModel({AIProviderID("ollama"), AIModelID("gemma3:4b")}))));
    EXPECT_TRUE(vm.selectionErrors().empty());  // not listed by the last load: ignored

    // Back with only gemma: the load drops the stored default for good.
    server.emplace(port);
    server->setModels({{.name = "gemma3:4b"}});
    ASSERT_TRUE(finishes(Operation(vm.load())));
    EXPECT_TRUE(vm.errors().empty());
    // qwen3:8b is no longer listed, so the load clears both the selection and the stored key.
    EXPECT_FALSE(vm.selectedModel().has_value());
    EXPECT_FALSE(defaults->contains(UserDefaultsAIModelSelectionStore::key));

    // The server loses gemma after the listing: the registry's lookup fails and nothing is stored.
    server->setModels({});
    ASSERT_TRUE(finishes(Operation(vm.selectDefaultModel({AIProviderID("ollama"), AIModelID("gemma3:4b")}))));
    EXPECT_EQ(vm.selectionErrors().at({AIProviderID("ollama"), AIModelID("gemma3:4b")}),
              "The selected AI model is no longer installed");
    EXPECT_FALSE(vm.selectedModel().has_value());
    EXPECT_FALSE(defaults->contains(UserDefaultsAIModelSelectionStore::key));
}
