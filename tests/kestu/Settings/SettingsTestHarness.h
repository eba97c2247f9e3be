// What the QML tests drive (the singleton SettingsHarness of Kestu.SettingsTestSupport): a transcription and a summary view model over scripted use cases,
// made anew by reset(), with the scripts reachable from JavaScript.
#pragma once

#include "SettingsFakes.h"

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace kestu::testing {

class SettingsTestHarness final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SettingsHarness)
    QML_SINGLETON
    Q_PROPERTY(QObject* transcription READ transcription NOTIFY changed)
    Q_PROPERTY(QObject* ai READ ai NOTIFY changed)

public:
    explicit SettingsTestHarness(QObject* parent = nullptr);
    ~SettingsTestHarness() override;

    QObject* transcription() const;
    QObject* ai() const;

    // New view models over fresh scripts (the old ones are released and destroyed).
    Q_INVOKABLE void reset();

    // The use cases by name: "load", "download", "selectModel", "selectLanguage", "aiLoad",
    // "aiSelect".
    Q_INVOKABLE void hold(const QString& useCase);
    Q_INVOKABLE void release(const QString& useCase);
    Q_INVOKABLE void failWith(const QString& useCase, const QVariant& text);  // undefined: succeed
    Q_INVOKABLE int calls(const QString& useCase) const;
    Q_INVOKABLE bool reached(const QString& useCase, int count) const;

    // states: {rawModelName: {kind, progress, message}}.
    Q_INVOKABLE void setTranscriptionSnapshot(const QString& model, const QString& language, const QVariantMap& states);
    Q_INVOKABLE void reportProgress(double fraction);
    // providers: [{id, name, modelsDescription, setupTitle, setupURL}]; models: {providerID:
    // [{id, name, details}]}; errors: {providerID: text}; selection: {providerID, modelID} or
    // undefined.
    Q_INVOKABLE void setAISnapshot(const QVariantList& providers, const QVariantMap& models, const QVariantMap& errors,
                                   const QVariant& selection);

signals:
    void changed();

private:
    Scripted* useCase(const QString& name) const;

    std::unique_ptr<TranscriptionSettingsFixture> transcription_;
    std::unique_ptr<AISettingsFixture> ai_;
};

}  // namespace kestu::testing
