/*
 * Builds the settings factory over real services for tests: user defaults in a file inside a
 * temporary folder, a LocalTranscriptionService with Parakeet and Whisper back ends fetching from
 * the fake model hub, and an OllamaProvider talking to a fake Ollama server. RealServicesHarness
 * exposes the two view models to QML and rebuilds every service on reset, emitting changed so
 * bindings read the new objects.
 */
#include "RealSettingsServices.h"

#include <chrono>

namespace kestu::testing {

RealSettingsServices::RealSettingsServices()
    : defaults(std::make_shared<platform::defaults::UserDefaults>(folder.path() / "defaults.json")) {
    // The one store fills both store slots of the service and of the factory, so every selection
    // goes through the same defaults file.
    auto store = std::make_shared<UserDefaultsTranscriptionModelSelectionStore>(defaults);
    // Each engine downloads into its own subfolder, and both use the fake hub's address.
    LocalTranscriptionService::Backends backends{
        {TranscriptionModelFamily::parakeet,
         std::make_shared<ParakeetTranscriptionModelBackend>(folder.path() / "Parakeet", whisperHub.hub.baseURL())},
        {TranscriptionModelFamily::whisper,
         std::make_shared<WhisperTranscriptionModelBackend>(folder.path() / "Whisper", whisperHub.hub.baseURL())}};
    speech = std::make_shared<LocalTranscriptionService>(std::move(backends), store, store);

    // The server starts during construction and its port is kept, so a later startOllama can bring
    // it back on the address the provider was given.
    ollama.emplace();
    ollamaPort = ollama->port();
    using std::chrono::seconds;
    auto provider = std::make_shared<OllamaProvider>(ollama->baseURL(), std::make_shared<FakeServerRuntime>(),
                                                     OllamaProviderTimeouts{.request = seconds(5), .generation = seconds(5)});
    AIServices ai;
    ai.registry = std::make_shared<AIProviderRegistry>(std::vector<std::shared_ptr<AIProvider>>{provider});
    ai.defaultModelStore = std::make_shared<UserDefaultsAIModelSelectionStore>(defaults);
    factory = std::make_unique<SettingsFactory>(TranscriptionServices{speech, store, store}, ai);
}

void RealSettingsServices::startOllama(const std::vector<platform::ollama::testing::FakeModel>& models) {
    // When the server still runs, only its model list is replaced.
    if (!ollama) ollama.emplace(ollamaPort);
    ollama->setModels(models);
}

// Calling reset here means the properties never read a null services object.
RealServicesHarness::RealServicesHarness(QObject* parent) : QObject(parent) { reset(); }

RealServicesHarness::~RealServicesHarness() = default;

// These point into the current factory, so after reset QML must reread them on changed.
QObject* RealServicesHarness::transcription() const { return &services_->factory->transcriptionViewModel(); }
QObject* RealServicesHarness::ai() const { return &services_->factory->aiViewModel(); }

void RealServicesHarness::reset() {
    // The old services, with their folder and server, go before the new ones are built.
    services_.reset();
    services_ = std::make_unique<RealSettingsServices>();
    emit changed();
}

QVariant RealServicesHarness::storedText(const QString& key) const {
    const auto value = services_->defaults->string(key.toStdString());
    // An empty optional becomes an invalid QVariant, which QML reads as undefined.
    return value ? QVariant(QString::fromStdString(*value)) : QVariant();
}

bool RealServicesHarness::isStored(const QString& key) const { return services_->defaults->contains(key.toStdString()); }

void RealServicesHarness::storeText(const QString& key, const QString& value) {
    services_->defaults->setString(key.toStdString(), value.toStdString());
}

void RealServicesHarness::startOllama(const QStringList& models) {
    std::vector<platform::ollama::testing::FakeModel> fakes;
    // Each name becomes a fake model with only its name set.
    for (const QString& model : models) fakes.push_back({.name = model.toStdString()});
    services_->startOllama(fakes);
}

void RealServicesHarness::stopOllama() { services_->stopOllama(); }

}  // namespace kestu::testing
