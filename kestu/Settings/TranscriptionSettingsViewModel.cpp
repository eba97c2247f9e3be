/*
 * Presents the transcription model manager's state to QML and runs four actions: load, download a
 * model, choose the default model, and choose the default language. Getters convert the fields on
 * each read, and setters emit only on change, except the error maps and states. The setters behind
 * isBusy end in updateBusy. Each action is refused while any action runs. Except load, each
 * action's end step reloads the snapshot before it clears its mark and finishes, so the views
 * reflect the manager after the change. A download also carries a random operation id; progress
 * reports are posted from the download's thread and applied only while that id is current.
 */
#include "kestu/Settings/TranscriptionSettingsViewModel.h"

#include "kestu/Model/FailureWrapping.h"

#include <algorithm>
#include <cmath>

namespace kestu {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }
// The QString is built from the raw value's bytes using their explicit size.
QString text(TranscriptionModelID model) { return QString::fromUtf8(model.rawValue().data(), qsizetype(model.rawValue().size())); }

// Returns the names the QML views compare against; any value outside the listed kinds yields an
// empty string.
QString kindName(TranscriptionModelState::Kind kind) {
    switch (kind) {
    case TranscriptionModelState::Kind::downloading: return QStringLiteral("downloading");
    case TranscriptionModelState::Kind::failed: return QStringLiteral("failed");
    case TranscriptionModelState::Kind::notDownloaded: return QStringLiteral("notDownloaded");
    case TranscriptionModelState::Kind::downloaded: return QStringLiteral("downloaded");
    case TranscriptionModelState::Kind::validating: return QStringLiteral("validating");
    }
    return {};
}

// A failure as this window shows it (one that sends the user to the settings window does not here).
QString failureText(const std::string& message) { return text(transcriptionFailureTextInSettings(message)); }

// Keyed by the model's raw value. Each message passes through the settings-window wording.
QVariantMap failureMap(const std::map<TranscriptionModelID, std::string>& entries) {
    QVariantMap map;
    for (const auto& [model, message] : entries) map.insert(text(model), failureText(message));
    return map;
}

// Empty for a name that fromRawValue does not accept; the QString overloads turn that into a
// refusal.
std::optional<TranscriptionModelID> modelNamed(const QString& name) {
    return TranscriptionModelID::fromRawValue(name.toStdString());
}

std::string unknownModel(const QString& name) { return "There is no transcription model named \"" + name.toStdString() + "\""; }

}  // namespace

TranscriptionSettingsViewModel::TranscriptionSettingsViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)) {}

TranscriptionSettingsViewModel::~TranscriptionSettingsViewModel() = default;

// --- Fields ---------------------------------------------------------------------------------

QString TranscriptionSettingsViewModel::selectedModelIDText() const { return text(selectedModelID_); }
QString TranscriptionSettingsViewModel::selectedLanguageIDText() const { return text(selectedLanguageID_.rawValue); }
// An empty string while no download runs.
QString TranscriptionSettingsViewModel::downloadingModelIDText() const {
    return downloadingModelID_ ? text(*downloadingModelID_) : QString();
}
QString TranscriptionSettingsViewModel::selectingModelIDText() const {
    return selectingModelID_ ? text(*selectingModelID_) : QString();
}
QVariantMap TranscriptionSettingsViewModel::downloadErrorsMap() const { return failureMap(downloadErrors_); }
QVariantMap TranscriptionSettingsViewModel::selectionErrorsMap() const { return failureMap(selectionErrors_); }
// Undefined while there is no language error.
QVariant TranscriptionSettingsViewModel::languageErrorValue() const {
    return languageError_ ? QVariant(failureText(*languageError_)) : QVariant();
}
// The current download's UUID text, or empty while no download runs.
QString TranscriptionSettingsViewModel::downloadOperationIDText() const {
    return downloadOperationID_ ? text(downloadOperationID_->uuidString()) : QString();
}
// Each model maps to {kind, progress, message}. The message goes through failureText for every
// kind, not only failed.
QVariantMap TranscriptionSettingsViewModel::statesMap() const {
    QVariantMap map;
    for (const auto& [model, state] : states_) {
        map.insert(text(model), QVariantMap{{QStringLiteral("kind"), kindName(state.kind())},
                                            {QStringLiteral("progress"), state.progress()},
                                            {QStringLiteral("message"), failureText(state.message())}});
    }
    return map;
}

// Any one of the four marks makes the view model busy.
bool TranscriptionSettingsViewModel::isBusy() const {
    return isLoading_ || downloadingModelID_ || selectingModelID_ || isSelectingLanguage_;
}

// A model absent from states_ counts as notDownloaded. So downloadModel accepts it, and
// selectDefaultModel refuses it unless it has a selection error.
TranscriptionModelState TranscriptionSettingsViewModel::state(TranscriptionModelID model) const {
    const auto entry = states_.find(model);
    return entry == states_.end() ? TranscriptionModelState::notDownloaded() : entry->second;
}

void TranscriptionSettingsViewModel::updateBusy() {
    const bool busy = isBusy();
    if (busy == lastBusy_) return;
    lastBusy_ = busy;
    emit isBusyChanged();
}

void TranscriptionSettingsViewModel::setIsLoading(bool value) {
    if (isLoading_ == value) return;
    isLoading_ = value;
    emit isLoadingChanged();
    updateBusy();
}

// hasLoaded does not feed isBusy, so there is no updateBusy call here.
void TranscriptionSettingsViewModel::setHasLoaded(bool value) {
    if (hasLoaded_ == value) return;
    hasLoaded_ = value;
    emit hasLoadedChanged();
}

void TranscriptionSettingsViewModel::setDownloadingModelID(std::optional<TranscriptionModelID> value) {
    if (downloadingModelID_ == value) return;
    downloadingModelID_ = value;
    emit downloadingModelIDChanged();
    updateBusy();
}

void TranscriptionSettingsViewModel::setSelectingModelID(std::optional<TranscriptionModelID> value) {
    if (selectingModelID_ == value) return;
    selectingModelID_ = value;
    emit selectingModelIDChanged();
    updateBusy();
}

void TranscriptionSettingsViewModel::setIsSelectingLanguage(bool value) {
    if (isSelectingLanguage_ == value) return;
    isSelectingLanguage_ = value;
    emit isSelectingLanguageChanged();
    updateBusy();
}

void TranscriptionSettingsViewModel::setLanguageError(std::optional<std::string> value) {
    if (languageError_ == value) return;
    languageError_ = std::move(value);
    emit languageErrorChanged();
}

void TranscriptionSettingsViewModel::setDownloadOperationID(std::optional<UUID> value) {
    if (downloadOperationID_ == value) return;
    downloadOperationID_ = value;
    emit downloadOperationIDChanged();
}

// Emits on every call, even when the model had no entry to erase.
void TranscriptionSettingsViewModel::setDownloadError(TranscriptionModelID model, std::optional<std::string> value) {
    if (value) {
        downloadErrors_[model] = std::move(*value);
    } else {
        downloadErrors_.erase(model);
    }
    emit downloadErrorsChanged();
}

void TranscriptionSettingsViewModel::setSelectionError(TranscriptionModelID model, std::optional<std::string> value) {
    if (value) {
        selectionErrors_[model] = std::move(*value);
    } else {
        selectionErrors_.erase(model);
    }
    emit selectionErrorsChanged();
}

// Emits on every call, so each applied progress report notifies statesChanged once.
void TranscriptionSettingsViewModel::setState(TranscriptionModelID model, TranscriptionModelState state) {
    states_.insert_or_assign(model, std::move(state));
    emit statesChanged();
}

// states_ is replaced whole, so a model missing from the snapshot then reads as notDownloaded.
void TranscriptionSettingsViewModel::applySnapshot(const TranscriptionModelSnapshot& snapshot) {
    if (selectedModelID_ != snapshot.selectedModelID) {
        selectedModelID_ = snapshot.selectedModelID;
        emit selectedModelIDChanged();
    }
    // An equal value is stored without notice.
    const bool languageChanged = selectedLanguageID_ != snapshot.selectedLanguageID;
    selectedLanguageID_ = snapshot.selectedLanguageID;
    if (languageChanged) emit selectedLanguageIDChanged();
    if (states_ != snapshot.states) {
        states_ = snapshot.states;
        emit statesChanged();
    }
}

// --- Actions --------------------------------------------------------------------------------

template <class Done>
void TranscriptionSettingsViewModel::reload(Done done) {
    // Reloads the snapshot without creating an operation or touching any mark. done() runs after
    // the snapshot is applied, or after a failure without it, so the caller's end step always
    // continues.
    auto loadModels = dependencies_.loadModels;
    actions_.runOnPool(
        [loadModels] { return loadModels->execute(); },
        [this, done](TranscriptionModelSnapshot snapshot) mutable {
            applySnapshot(snapshot);
            done();
        },
        // The use case never fails; should it all the same, the action still ends.
        [this, done](std::exception_ptr) mutable { done(); });
}

PendingOperation* TranscriptionSettingsViewModel::load() {
    if (isBusy()) return SettingsActions::refusedWhileBusy();
    setIsLoading(true);
    auto loadModels = dependencies_.loadModels;
    return actions_.run(
        [loadModels] { return loadModels->execute(); },
        [this](TranscriptionModelSnapshot snapshot) { applySnapshot(snapshot); },
        // The use case never fails; should it all the same, the load still ends.
        [](std::exception_ptr) {},
        [this](auto finish) {
            // hasLoaded becomes true after the first load, whether it succeeded or failed.
            setHasLoaded(true);
            // Cleared before finish(), so the operation's observers already see isBusy false.
            setIsLoading(false);
            finish();
        });
}

PendingOperation* TranscriptionSettingsViewModel::selectDefaultLanguage(const TranscriptionLanguageID& language) {
    if (isBusy()) return SettingsActions::refusedWhileBusy();
    // The mark is set and the previous language error cleared before the work starts.
    setIsSelectingLanguage(true);
    setLanguageError(std::nullopt);
    auto useCase = dependencies_.selectDefaultLanguage;
    // Success needs no step of its own, because the reload in the end step brings the chosen
    // language. The mark stays set until that reload has finished, so no other action can start in
    // between.
    return actions_.run(
        [useCase, language] { useCase->execute(language); }, [] {},
        [this](std::exception_ptr error) { setLanguageError(errorDescription(error)); },
        [this](auto finish) {
            reload([this, finish] {
                setIsSelectingLanguage(false);
                finish();
            });
        },
        "transcription_language_selected");
}

PendingOperation* TranscriptionSettingsViewModel::selectDefaultModel(TranscriptionModelID model) {
    if (isBusy()) return SettingsActions::refusedWhileBusy();
    // A failed selection may be retried whatever the state; otherwise only downloaded models.
    if (state(model).kind() != TranscriptionModelState::Kind::downloaded && !selectionErrors_.contains(model)) {
        return SettingsActions::refused("Download this model before selecting it");
    }
    setSelectingModelID(model);
    setSelectionError(model, std::nullopt);
    auto useCase = dependencies_.selectDefaultModel;
    // A successful model choice also clears any language error. A failure keeps the error text
    // under the model. The end step reloads before it clears the mark.
    return actions_.run(
        [useCase, model] { useCase->execute(model); }, [this] { setLanguageError(std::nullopt); },
        [this, model](std::exception_ptr error) { setSelectionError(model, errorDescription(error)); },
        [this](auto finish) {
            reload([this, finish] {
                setSelectingModelID(std::nullopt);
                finish();
            });
        },
        "transcription_model_selected");
}

PendingOperation* TranscriptionSettingsViewModel::downloadModel(TranscriptionModelID model) {
    if (isBusy()) return SettingsActions::refusedWhileBusy();
    const auto kind = state(model).kind();
    // Only failed and notDownloaded models may be downloaded. Downloading and validating models
    // share one refusal message.
    if (kind != TranscriptionModelState::Kind::failed && kind != TranscriptionModelState::Kind::notDownloaded) {
        return SettingsActions::refused(kind == TranscriptionModelState::Kind::downloaded
                                            ? "This model is downloaded already"
                                            : "This model is being downloaded or checked already");
    }
    // A fresh id for each download lets applyDownloadProgress drop reports that belong to an
    // earlier download.
    const UUID operationID = UUID::random();
    setDownloadOperationID(operationID);
    setDownloadingModelID(model);
    // Earlier errors for this model are cleared, and it shows as downloading at 0 at once, before
    // the pool starts.
    setDownloadError(model, std::nullopt);
    setSelectionError(model, std::nullopt);
    setState(model, TranscriptionModelState::downloading(0));

    // The handler runs on the download's thread: it touches no field and only queues the report.
    const QPointer<TranscriptionSettingsViewModel> self(this);
    // Captures only the weak pointer, the id and the model, all by value, so the closure can be
    // copied into the work lambda.
    DownloadProgressHandler progress = [self, operationID, model](double fraction) {
        postDownloadProgress(self, operationID, model, fraction);
    };
    auto useCase = dependencies_.downloadModel;
    return actions_.run(
        [useCase, model, progress] { useCase->execute(model, progress); }, [] {},
        [this, model](std::exception_ptr error) { setDownloadError(model, errorDescription(error)); },
        [this](auto finish) {
            // The id is cleared before the reload, so a progress report still queued fails the id
            // check and cannot overwrite the reloaded state.
            setDownloadOperationID(std::nullopt);
            reload([this, finish] {
                setDownloadingModelID(std::nullopt);
                finish();
            });
        },
        "transcription_model_downloaded");
}

// An unknown name is refused without touching any state.
PendingOperation* TranscriptionSettingsViewModel::downloadModel(const QString& model) {
    const auto id = modelNamed(model);
    return id ? downloadModel(*id) : SettingsActions::refused(unknownModel(model));
}

PendingOperation* TranscriptionSettingsViewModel::selectDefaultModel(const QString& model) {
    const auto id = modelNamed(model);
    return id ? selectDefaultModel(*id) : SettingsActions::refused(unknownModel(model));
}

PendingOperation* TranscriptionSettingsViewModel::selectDefaultLanguage(const QString& language) {
    // The language is not checked here; a failure from the use case lands in languageError.
    return selectDefaultLanguage(TranscriptionLanguageID(language.toStdString()));
}

// --- Download progress ----------------------------------------------------------------------

void TranscriptionSettingsViewModel::postDownloadProgress(const QPointer<TranscriptionSettingsViewModel>& viewModel,
                                                          const UUID& operation, TranscriptionModelID model,
                                                          double fraction) {
    // Hands postTo the weak pointer and a closure that calls applyDownloadProgress on the target.
    postTo(viewModel, [operation, model, fraction](TranscriptionSettingsViewModel* target) {
        target->applyDownloadProgress(operation, model, fraction);
    });
}

void TranscriptionSettingsViewModel::applyDownloadProgress(const UUID& operation, TranscriptionModelID model,
                                                           double fraction) {
    // Drops reports from any download other than the current one, and all reports once the
    // download has ended.
    if (downloadOperationID_ != operation) return;
    // NaN and infinity are ignored. Other values are clamped, so 1.2 becomes 1.0 and -0.1 becomes
    // 0.0.
    if (!std::isfinite(fraction)) return;
    setState(model, TranscriptionModelState::downloading(std::clamp(fraction, 0.0, 1.0)));
}

}  // namespace kestu
