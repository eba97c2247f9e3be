/*
 * Turns the results of the AI model use cases into properties that QML can read, and runs the two
 * actions: loading the list and choosing the default model. Each getter rebuilds its QVariant list
 * or map from the std containers on every read. The setters compare before they store, so signals
 * fire only on a real change, and the setters behind isBusy end in updateBusy. Both actions refuse
 * while busy, set their mark before handing the use case to actions_.run, and clear that mark in
 * the end step, which follows success and failure alike.
 */
#include "kestu/Settings/AISettingsViewModel.h"

#include "kestu/Model/FailureWrapping.h"

#include <algorithm>

namespace kestu {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// An absent text becomes an invalid QVariant, which QML reads as undefined.
QVariant optionalText(const std::optional<std::string>& value) { return value ? QVariant(text(*value)) : QVariant(); }

// No selection gives an invalid QVariant (undefined in QML); a present one gives a map of the two
// raw ids.
QVariant selectionValue(const std::optional<AIModelSelection>& selection) {
    if (!selection) return {};
    return QVariantMap{{QStringLiteral("providerID"), text(selection->providerID.rawValue)},
                       {QStringLiteral("modelID"), text(selection->modelID.rawValue)}};
}

}  // namespace

AISettingsViewModel::AISettingsViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)) {}

AISettingsViewModel::~AISettingsViewModel() = default;

QVariantList AISettingsViewModel::providersList() const {
    QVariantList list;
    for (const auto& provider : providers_) {
        list.append(QVariantMap{{QStringLiteral("id"), text(provider.id.rawValue)},
                                {QStringLiteral("name"), text(provider.name)},
                                {QStringLiteral("modelsDescription"), optionalText(provider.modelsDescription)},
                                {QStringLiteral("setupTitle"), optionalText(provider.setupTitle)},
                                {QStringLiteral("setupURL"), optionalText(provider.setupURL)}});
    }
    return list;
}

QVariantMap AISettingsViewModel::modelsMap() const {
    QVariantMap map;
    // Each provider's models become one list stored under the provider's raw id text.
    for (const auto& [provider, models] : models_) {
        QVariantList list;
        for (const auto& model : models) {
            list.append(QVariantMap{{QStringLiteral("id"), text(model.id.rawValue)},
                                    {QStringLiteral("name"), text(model.name)},
                                    {QStringLiteral("details"), optionalText(model.details)}});
        }
        map.insert(text(provider.rawValue), list);
    }
    return map;
}

QVariantMap AISettingsViewModel::errorsMap() const {
    QVariantMap map;
    for (const auto& [provider, message] : errors_) map.insert(text(provider.rawValue), text(message));
    return map;
}

QVariant AISettingsViewModel::selectedModelValue() const { return selectionValue(selectedModel_); }
QVariant AISettingsViewModel::selectingModelValue() const { return selectionValue(selectingModel_); }

QVariantList AISettingsViewModel::selectionErrorsList() const {
    QVariantList list;
    // Entries are keyed by provider and model together, so the same model id under two providers
    // yields two separate entries.
    for (const auto& [selection, message] : selectionErrors_) {
        list.append(QVariantMap{{QStringLiteral("providerID"), text(selection.providerID.rawValue)},
                                {QStringLiteral("modelID"), text(selection.modelID.rawValue)},
                                {QStringLiteral("message"), text(message)}});
    }
    return list;
}

// isBusy is derived from two fields, so lastBusy_ caches its previous value and the signal fires
// only when the result flips. For example, setIsRefreshing(true) while nothing is selecting takes
// it from false to true.
void AISettingsViewModel::updateBusy() {
    const bool busy = isBusy();
    if (busy == lastBusy_) return;
    lastBusy_ = busy;
    emit isBusyChanged();
}

void AISettingsViewModel::setIsRefreshing(bool value) {
    if (isRefreshing_ == value) return;
    isRefreshing_ = value;
    emit isRefreshingChanged();
    updateBusy();
}

void AISettingsViewModel::setSelectingModel(std::optional<AIModelSelection> value) {
    // The equality guard keeps a repeated value from emitting twice and from calling updateBusy
    // needlessly.
    if (selectingModel_ == value) return;
    selectingModel_ = std::move(value);
    emit selectingModelChanged();
    updateBusy();
}

void AISettingsViewModel::setSelectedModel(std::optional<AIModelSelection> value) {
    // The value is stored even when equal, and the signal fires only on change. The selected model
    // does not count toward isBusy, so there is no updateBusy call.
    const bool changed = selectedModel_ != value;
    selectedModel_ = std::move(value);
    if (changed) emit selectedModelChanged();
}

void AISettingsViewModel::setSelectionError(const AIModelSelection& selection, std::optional<std::string> value) {
    if (value) {
        selectionErrors_[selection] = std::move(*value);
    } else {
        // Clearing an absent entry emits nothing. Storing a text always emits, even when the text
        // is the same.
        if (selectionErrors_.erase(selection) == 0) return;
    }
    emit selectionErrorsChanged();
}

void AISettingsViewModel::applySnapshot(const AIModelsSnapshot& snapshot) {
    // Each field is replaced whole; nothing is merged with what an earlier load listed.
    if (providers_ != snapshot.providers) {
        providers_ = snapshot.providers;
        emit providersChanged();
    }
    if (models_ != snapshot.models) {
        models_ = snapshot.models;
        emit modelsChanged();
    }
    if (errors_ != snapshot.errors) {
        errors_ = snapshot.errors;
        emit errorsChanged();
    }
    // The snapshot's default replaces the current one, so a snapshot without a default makes
    // selectedModel undefined.
    setSelectedModel(snapshot.defaultSelection);
}

PendingOperation* AISettingsViewModel::load() {
    // A refused request changes no state; the caller gets an operation that has already failed.
    if (isBusy()) return SettingsActions::refusedWhileBusy();
    // Set before the work starts, so isBusy stays true throughout the pool work; the end step
    // clears it.
    setIsRefreshing(true);
    // The shared_ptr is copied into the pool lambda, so the work does not reach through this to
    // find its use case.
    auto useCase = dependencies_.loadModels;
    return actions_.run(
        [useCase] { return useCase->execute(); }, [this](AIModelsSnapshot snapshot) { applySnapshot(snapshot); },
        // The use case never fails; should it all the same, the load still ends.
        [](std::exception_ptr) {},
        [this](auto finish) {
            // hasLoaded becomes true after the first load, whether it succeeded or failed, and
            // stays true.
            if (!hasLoaded_) {
                hasLoaded_ = true;
                emit hasLoadedChanged();
            }
            // Cleared before finish(), so a caller reacting to the operation's end already sees
            // isBusy false and may start another action.
            setIsRefreshing(false);
            finish();
        });
}

PendingOperation* AISettingsViewModel::selectDefaultModel(const AIModelSelection& selection) {
    if (isBusy()) return SettingsActions::refusedWhileBusy();
    // Only a model that the last load listed under its provider can be chosen.
    const auto listed = models_.find(selection.providerID);
    // Refused, for example, when the provider has no entry in models_ (a provider whose listing
    // failed appears only in errors_), or when its list lacks the model id.
    if (listed == models_.end() ||
        std::none_of(listed->second.begin(), listed->second.end(),
                     [&](const AIModelDescriptor& model) { return model.id == selection.modelID; })) {
        return SettingsActions::refused("This model is not among the installed models; refresh the list and choose again");
    }
    // Records which selection is under way; this also makes isBusy true until the end step clears
    // it.
    setSelectingModel(selection);
    // Any earlier error for this exact selection is removed before the retry.
    setSelectionError(selection, std::nullopt);
    auto useCase = dependencies_.selectDefaultModel;
    // On success the selection becomes the default and the analytics event is recorded. On failure
    // the error text is kept under this selection. The end step runs in both cases.
    return actions_.run(
        [useCase, selection] { useCase->execute(selection); }, [this, selection] { setSelectedModel(selection); },
        [this, selection](std::exception_ptr error) { setSelectionError(selection, errorDescription(error)); },
        [this](auto finish) {
            setSelectingModel(std::nullopt);
            finish();
        },
        "ai_summary_model_selected");
}

PendingOperation* AISettingsViewModel::selectDefaultModel(const QString& providerID, const QString& modelID) {
    // Both ids are converted from QString to std::string as UTF-8.
    return selectDefaultModel(AIModelSelection{AIProviderID(providerID.toStdString()), AIModelID(modelID.toStdString())});
}

}  // namespace kestu
