/*
 * Exposes the scripted settings fakes to QML: reset builds fresh transcription and AI fixtures,
 * whose view models the properties return, and each use case is picked by name so a test can hold,
 * release, fail or count its calls. The snapshot setters turn QML maps and lists into the
 * snapshots the load use cases return, and reportProgress forwards a fraction to the last
 * download's handler from another thread.
 */
#include "SettingsTestHarness.h"

#include <stdexcept>

namespace kestu::testing {
namespace {

// QML undefined or null turns into no text, so failWith(name, null) clears a scripted failure.
std::optional<std::string> optionalText(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    return value.toString().toStdString();
}

// Only "kind" is always read; "progress" and "message" matter only for downloading and failed. A
// missing or unknown kind becomes notDownloaded, and {kind: "downloading", progress: 0.5} gives
// downloading(0.5).
TranscriptionModelState stateFrom(const QVariantMap& map) {
    const QString kind = map.value("kind").toString();
    if (kind == "downloading") return TranscriptionModelState::downloading(map.value("progress").toDouble());
    if (kind == "failed") return TranscriptionModelState::failed(map.value("message").toString().toStdString());
    if (kind == "downloaded") return TranscriptionModelState::downloaded();
    if (kind == "validating") return TranscriptionModelState::validating();
    return TranscriptionModelState::notDownloaded();
}

}  // namespace

SettingsTestHarness::SettingsTestHarness(QObject* parent) : QObject(parent) { reset(); }

SettingsTestHarness::~SettingsTestHarness() = default;

QObject* SettingsTestHarness::transcription() const { return transcription_->viewModel.get(); }
QObject* SettingsTestHarness::ai() const { return ai_->viewModel.get(); }

// Assigning destroys the old fixtures, whose destructors open every gate, so calls still held
// there can finish.
void SettingsTestHarness::reset() {
    transcription_ = std::make_unique<TranscriptionSettingsFixture>();
    ai_ = std::make_unique<AISettingsFixture>();
    emit changed();
}

// The names map onto the six scripted use cases; any other name throws std::invalid_argument.
Scripted* SettingsTestHarness::useCase(const QString& name) const {
    if (name == "load") return transcription_->load.get();
    if (name == "download") return transcription_->download.get();
    if (name == "selectModel") return transcription_->selectModel.get();
    if (name == "selectLanguage") return transcription_->selectLanguage.get();
    if (name == "aiLoad") return ai_->load.get();
    if (name == "aiSelect") return ai_->select.get();
    throw std::invalid_argument("no use case " + name.toStdString());
}

void SettingsTestHarness::hold(const QString& name) { useCase(name)->hold(); }
void SettingsTestHarness::release(const QString& name) { useCase(name)->release(); }
void SettingsTestHarness::failWith(const QString& name, const QVariant& text) { useCase(name)->failWith(optionalText(text)); }
int SettingsTestHarness::calls(const QString& name) const { return useCase(name)->calls(); }
// This runs the event loop until `count` calls have reached the gate or the deadline passes.
bool SettingsTestHarness::reached(const QString& name, int count) const { return useCase(name)->reached(count); }

void SettingsTestHarness::setTranscriptionSnapshot(const QString& model, const QString& language,
                                                   const QVariantMap& states) {
    TranscriptionModelSnapshot snapshot;
    // A raw value that names no model leaves the snapshot's default model.
    if (const auto id = TranscriptionModelID::fromRawValue(model.toStdString())) snapshot.selectedModelID = *id;
    snapshot.selectedLanguageID = TranscriptionLanguageID(language.toStdString());
    for (auto entry = states.begin(); entry != states.end(); ++entry) {
        // Entries whose key names no model are skipped.
        if (const auto id = TranscriptionModelID::fromRawValue(entry.key().toStdString())) {
            snapshot.states.insert_or_assign(*id, stateFrom(entry.value().toMap()));
        }
    }
    transcription_->load->setSnapshot(snapshot);
}

// The download must have been started, so a handler has been kept.
void SettingsTestHarness::reportProgress(double fraction) { transcription_->download->reportFromAnotherThread(fraction); }

void SettingsTestHarness::setAISnapshot(const QVariantList& providers, const QVariantMap& models,
                                        const QVariantMap& errors, const QVariant& selection) {
    AIModelsSnapshot snapshot;
    for (const QVariant& value : providers) {
        const QVariantMap p = value.toMap();
        // Missing optional fields arrive as undefined and stay empty.
        snapshot.providers.push_back({AIProviderID(p.value("id").toString().toStdString()),
                                      p.value("name").toString().toStdString(), optionalText(p.value("modelsDescription")),
                                      optionalText(p.value("setupTitle")), optionalText(p.value("setupURL"))});
    }
    for (auto entry = models.begin(); entry != models.end(); ++entry) {
        // operator[] creates the entry, so a provider given an empty list still gets one, empty.
        auto& list = snapshot.models[AIProviderID(entry.key().toStdString())];
        for (const QVariant& value : entry.value().toList()) {
            const QVariantMap m = value.toMap();
            // The fourth field is always left empty.
            list.push_back({AIModelID(m.value("id").toString().toStdString()), m.value("name").toString().toStdString(),
                            optionalText(m.value("details")), std::nullopt});
        }
    }
    for (auto entry = errors.begin(); entry != errors.end(); ++entry) {
        snapshot.errors[AIProviderID(entry.key().toStdString())] = entry.value().toString().toStdString();
    }
    // Without a valid, non-null selection the snapshot has no default selection.
    if (selection.isValid() && !selection.isNull()) {
        const QVariantMap s = selection.toMap();
        snapshot.defaultSelection = AIModelSelection{AIProviderID(s.value("providerID").toString().toStdString()),
                                                     AIModelID(s.value("modelID").toString().toStdString())};
    }
    // The next execute of the load returns this snapshot.
    ai_->load->setSnapshot(snapshot);
}

}  // namespace kestu::testing
