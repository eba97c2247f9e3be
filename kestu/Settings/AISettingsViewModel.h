// The state behind the "Summaries" settings tab: the language-model providers with their models
// or the failure of listing them, the default summary model, and the choice of a new default.
//
// Lives on the GUI thread. A load and a choice each mark themselves under way, run their blocking
// use case on the view model's own thread pool and continue on the GUI thread; a request made
// while either runs is refused, not queued.
#pragma once

// moc does not need these and cannot parse the standard library's C++20 headers.
#ifndef Q_MOC_RUN
#include "kestu/Model/AIValues.h"
#include "kestu/Settings/SettingsActions.h"
#include "kestu/Workflow/AIModelUseCases.h"
#endif

#include "kestu/LibraryViewModel/PendingOperation.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestu {

class AISettingsViewModel final : public QObject {
    Q_OBJECT
    // [{id, name, modelsDescription, setupTitle, setupURL}]; absent optional texts are undefined.
    Q_PROPERTY(QVariantList providers READ providersList NOTIFY providersChanged)
    // Provider id -> [{id, name, details}].
    Q_PROPERTY(QVariantMap models READ modelsMap NOTIFY modelsChanged)
    // Provider id -> failure text.
    Q_PROPERTY(QVariantMap errors READ errorsMap NOTIFY errorsChanged)
    // {providerID, modelID}, or undefined.
    Q_PROPERTY(QVariant selectedModel READ selectedModelValue NOTIFY selectedModelChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)
    Q_PROPERTY(bool hasLoaded READ hasLoaded NOTIFY hasLoadedChanged)
    Q_PROPERTY(QVariant selectingModel READ selectingModelValue NOTIFY selectingModelChanged)
    // [{providerID, modelID, message}]: a selection is keyed by both ids together.
    Q_PROPERTY(QVariantList selectionErrors READ selectionErrorsList NOTIFY selectionErrorsChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)

public:
    struct Dependencies {
        std::shared_ptr<LoadAIModelsUseCase> loadModels;
        std::shared_ptr<SelectDefaultAIModelUseCase> selectDefaultModel;
    };

    explicit AISettingsViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~AISettingsViewModel() override;

    // Each returns an operation that finishes when the action has ended: succeeded, or failed with
    // the use case's error, or failed at once for a refused request (the other action runs, or the
    // model was not listed); the caller owns it (QML's garbage collector does for QML callers).
    Q_INVOKABLE kestu::PendingOperation* load();
    kestu::PendingOperation* selectDefaultModel(const AIModelSelection& selection);
    Q_INVOKABLE kestu::PendingOperation* selectDefaultModel(const QString& providerID, const QString& modelID);

    const std::vector<AIProviderDescriptor>& providers() const { return providers_; }
    const std::map<AIProviderID, std::vector<AIModelDescriptor>>& models() const { return models_; }
    const std::map<AIProviderID, std::string>& errors() const { return errors_; }
    const std::optional<AIModelSelection>& selectedModel() const { return selectedModel_; }
    bool isRefreshing() const { return isRefreshing_; }
    bool hasLoaded() const { return hasLoaded_; }
    const std::optional<AIModelSelection>& selectingModel() const { return selectingModel_; }
    const std::map<AIModelSelection, std::string>& selectionErrors() const { return selectionErrors_; }
    bool isBusy() const { return isRefreshing_ || selectingModel_.has_value(); }

signals:
    void providersChanged();
    void modelsChanged();
    void errorsChanged();
    void selectedModelChanged();
    void isRefreshingChanged();
    void hasLoadedChanged();
    void selectingModelChanged();
    void selectionErrorsChanged();
    void isBusyChanged();

private:
    QVariantList providersList() const;
    QVariantMap modelsMap() const;
    QVariantMap errorsMap() const;
    QVariant selectedModelValue() const;
    QVariant selectingModelValue() const;
    QVariantList selectionErrorsList() const;

    void setIsRefreshing(bool value);
    void setSelectingModel(std::optional<AIModelSelection> value);
    void setSelectedModel(std::optional<AIModelSelection> value);
    void setSelectionError(const AIModelSelection& selection, std::optional<std::string> text);
    void applySnapshot(const AIModelsSnapshot& snapshot);
    void updateBusy();

    Dependencies dependencies_;
    std::vector<AIProviderDescriptor> providers_;
    std::map<AIProviderID, std::vector<AIModelDescriptor>> models_;
    std::map<AIProviderID, std::string> errors_;
    std::optional<AIModelSelection> selectedModel_;
    bool isRefreshing_ = false;
    bool hasLoaded_ = false;
    std::optional<AIModelSelection> selectingModel_;
    std::map<AIModelSelection, std::string> selectionErrors_;
    bool lastBusy_ = false;

    // Last member: destroyed first, so running work finishes before the fields go.
    SettingsActions actions_{this};
};

}  // namespace kestu
