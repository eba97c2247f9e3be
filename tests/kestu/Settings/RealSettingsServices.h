// The settings factory over the real services, for the window tests and the screenshot program:
// the speech-model manager with both engines, models coming from a fake model hub (which serves
// the Whisper ones), and the
// provider registry with the Ollama provider talking to a fake Ollama server, both on 127.0.0.1.
// The defaults live in a user-defaults file in a temporary folder.
#pragma once

// Qt's "forever" keyword macro would break the Ollama client's headers, which need no Qt macro.
// moc needs none of them and cannot parse the standard library's C++20 headers.
#ifndef Q_MOC_RUN
#ifdef forever
#undef forever
#endif
#include "kestu/AI/AIProviderRegistry.h"
#include "kestu/AI/AITestSupport.h"
#include "kestu/Transcription/LocalTranscriptionService.h"
#include "kestu/Transcription/ParakeetTranscriptionModelBackend.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "kestu/Transcription/WhisperTestHub.h"
#include "kestu/Transcription/WhisperTranscriptionModelBackend.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ollama/testing/FakeOllamaServer.h"
#include "support/TemporaryDirectory.h"

#include "kestu/Settings/SettingsFactory.h"
#endif

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestu::testing {

struct RealSettingsServices {
    RealSettingsServices();

    // Starts the fake Ollama server (on the same port as before when it ran already).
    void startOllama(const std::vector<platform::ollama::testing::FakeModel>& models);
    void stopOllama() { ollama.reset(); }

    TemporaryDirectory folder;
    std::shared_ptr<platform::defaults::UserDefaults> defaults;
    WhisperHub whisperHub;
    std::optional<platform::ollama::testing::FakeOllamaServer> ollama;
    std::uint16_t ollamaPort = 0;
    std::shared_ptr<LocalTranscriptionService> speech;
    std::unique_ptr<SettingsFactory> factory;
};

// The same for QML (the singleton RealServices of Kestu.SettingsTestSupport): reset() makes new
// services; the stored defaults can be read and written.
class RealServicesHarness final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(RealServices)
    QML_SINGLETON
    Q_PROPERTY(QObject* transcription READ transcription NOTIFY changed)
    Q_PROPERTY(QObject* ai READ ai NOTIFY changed)

public:
    explicit RealServicesHarness(QObject* parent = nullptr);
    ~RealServicesHarness() override;

    QObject* transcription() const;
    QObject* ai() const;

    Q_INVOKABLE void reset();
    // undefined when nothing (or no text) is stored under the key.
    Q_INVOKABLE QVariant storedText(const QString& key) const;
    Q_INVOKABLE bool isStored(const QString& key) const;
    Q_INVOKABLE void storeText(const QString& key, const QString& value);
    Q_INVOKABLE void startOllama(const QStringList& models);
    Q_INVOKABLE void stopOllama();

signals:
    void changed();

private:
    std::unique_ptr<RealSettingsServices> services_;
};

}  // namespace kestu::testing
