// The state behind the "Transcription" settings tab: the default speech model and language, the
// state of each speech model, and the four actions of the tab (load, download with progress,
// choose the default model, choose the default language).
//
// Lives on the GUI thread. Each action marks itself under way, runs its blocking use case on the
// view model's own thread pool, and continues on the GUI thread with the result or the error's
// text; a request made while any action runs is refused, not queued. Every action ends by reading
// the model manager's snapshot again.
#pragma once

// moc does not need these and cannot parse the standard library's C++20 headers.
#ifndef Q_MOC_RUN
#include "kestu/Model/TranscriptionModel.h"
#include "kestu/Model/UUID.h"
#include "kestu/Settings/SettingsActions.h"
#include "kestu/Workflow/TranscriptionModelUseCases.h"
#endif

#include "kestu/LibraryViewModel/PendingOperation.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestu {

class TranscriptionSettingsViewModel final : public QObject {
    Q_OBJECT
    // Models and languages travel to the views by their raw names.
    Q_PROPERTY(QString selectedModelID READ selectedModelIDText NOTIFY selectedModelIDChanged)
    Q_PROPERTY(QString selectedLanguageID READ selectedLanguageIDText NOTIFY selectedLanguageIDChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool hasLoaded READ hasLoaded NOTIFY hasLoadedChanged)
    // "" when no model is being downloaded or selected (no model has an empty raw name).
    Q_PROPERTY(QString downloadingModelID READ downloadingModelIDText NOTIFY downloadingModelIDChanged)
    Q_PROPERTY(QString selectingModelID READ selectingModelIDText NOTIFY selectingModelIDChanged)
    Q_PROPERTY(bool isSelectingLanguage READ isSelectingLanguage NOTIFY isSelectingLanguageChanged)
    // Raw model name -> failure text.
    Q_PROPERTY(QVariantMap downloadErrors READ downloadErrorsMap NOTIFY downloadErrorsChanged)
    Q_PROPERTY(QVariantMap selectionErrors READ selectionErrorsMap NOTIFY selectionErrorsChanged)
    // Undefined in QML when there is no failure, so an empty failure text stays a failure.
    Q_PROPERTY(QVariant languageError READ languageErrorValue NOTIFY languageErrorChanged)
    Q_PROPERTY(QString downloadOperationID READ downloadOperationIDText NOTIFY downloadOperationIDChanged)
    // Raw model name -> {kind: "downloading" | "failed" | "notDownloaded" | "downloaded" |
    // "validating", progress: fraction, message: failure text}.
    Q_PROPERTY(QVariantMap states READ statesMap NOTIFY statesChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)

public:
    struct Dependencies {
        std::shared_ptr<LoadTranscriptionModelsUseCase> loadModels;
        std::shared_ptr<DownloadTranscriptionModelUseCase> downloadModel;
        std::shared_ptr<SelectDefaultTranscriptionModelUseCase> selectDefaultModel;
        std::shared_ptr<SelectDefaultTranscriptionLanguageUseCase> selectDefaultLanguage;
    };

    explicit TranscriptionSettingsViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~TranscriptionSettingsViewModel() override;

    // The actions. Each returns an operation that finishes when the action has ended: succeeded, or
    // failed with the use case's error (its text is also kept in the fields above), or failed at
    // once for a refused request (another action runs, or the model's state does not allow it);
    // the caller owns it (QML's garbage collector does for QML callers).
    Q_INVOKABLE kestu::PendingOperation* load();
    kestu::PendingOperation* downloadModel(TranscriptionModelID model);
    kestu::PendingOperation* selectDefaultModel(TranscriptionModelID model);
    kestu::PendingOperation* selectDefaultLanguage(const TranscriptionLanguageID& language);
    // The same actions by raw names, for the views; an unknown model name is refused.
    Q_INVOKABLE kestu::PendingOperation* downloadModel(const QString& model);
    Q_INVOKABLE kestu::PendingOperation* selectDefaultModel(const QString& model);
    Q_INVOKABLE kestu::PendingOperation* selectDefaultLanguage(const QString& language);

    TranscriptionModelID selectedModelID() const { return selectedModelID_; }
    const TranscriptionLanguageID& selectedLanguageID() const { return selectedLanguageID_; }
    bool isLoading() const { return isLoading_; }
    bool hasLoaded() const { return hasLoaded_; }
    std::optional<TranscriptionModelID> downloadingModelID() const { return downloadingModelID_; }
    std::optional<TranscriptionModelID> selectingModelID() const { return selectingModelID_; }
    bool isSelectingLanguage() const { return isSelectingLanguage_; }
    const std::map<TranscriptionModelID, std::string>& downloadErrors() const { return downloadErrors_; }
    const std::map<TranscriptionModelID, std::string>& selectionErrors() const { return selectionErrors_; }
    const std::optional<std::string>& languageError() const { return languageError_; }
    const std::optional<UUID>& downloadOperationID() const { return downloadOperationID_; }
    const std::map<TranscriptionModelID, TranscriptionModelState>& states() const { return states_; }

    bool isBusy() const;
    // notDownloaded for a model without an entry.
    TranscriptionModelState state(TranscriptionModelID model) const;

    // Steps of the actions, public so tests can drive them.
    void applySnapshot(const TranscriptionModelSnapshot& snapshot);
    // Callable from any thread: queues one applyDownloadProgress to the GUI thread, which runs
    // only while the view model still exists.
    static void postDownloadProgress(const QPointer<TranscriptionSettingsViewModel>& viewModel, const UUID& operation,
                                     TranscriptionModelID model, double fraction);
    // Drops reports of another operation (or when none runs) and non-finite fractions; clamps
    // the rest to 0...1.
    void applyDownloadProgress(const UUID& operation, TranscriptionModelID model, double fraction);

signals:
    void selectedModelIDChanged();
    void selectedLanguageIDChanged();
    void isLoadingChanged();
    void hasLoadedChanged();
    void downloadingModelIDChanged();
    void selectingModelIDChanged();
    void isSelectingLanguageChanged();
    void downloadErrorsChanged();
    void selectionErrorsChanged();
    void languageErrorChanged();
    void downloadOperationIDChanged();
    void statesChanged();
    void isBusyChanged();

private:
    QString selectedModelIDText() const;
    QString selectedLanguageIDText() const;
    QString downloadingModelIDText() const;
    QString selectingModelIDText() const;
    QVariantMap downloadErrorsMap() const;
    QVariantMap selectionErrorsMap() const;
    QVariant languageErrorValue() const;
    QString downloadOperationIDText() const;
    QVariantMap statesMap() const;

    // Whole-value writes: notify only on a change.
    void setIsLoading(bool value);
    void setHasLoaded(bool value);
    void setDownloadingModelID(std::optional<TranscriptionModelID> value);
    void setSelectingModelID(std::optional<TranscriptionModelID> value);
    void setIsSelectingLanguage(bool value);
    void setLanguageError(std::optional<std::string> value);
    void setDownloadOperationID(std::optional<UUID> value);
    // Per-entry edits: always notify.
    void setDownloadError(TranscriptionModelID model, std::optional<std::string> text);
    void setSelectionError(TranscriptionModelID model, std::optional<std::string> text);
    void setState(TranscriptionModelID model, TranscriptionModelState state);
    void updateBusy();

    // Reads a fresh snapshot on the pool and applies it, then runs `done` on the GUI thread.
    template <class Done>
    void reload(Done done);

    Dependencies dependencies_;
    TranscriptionModelID selectedModelID_ = TranscriptionModelID::parakeetTDTv3;
    TranscriptionLanguageID selectedLanguageID_ = TranscriptionLanguageID::automatic();
    bool isLoading_ = false;
    bool hasLoaded_ = false;
    std::optional<TranscriptionModelID> downloadingModelID_;
    std::optional<TranscriptionModelID> selectingModelID_;
    bool isSelectingLanguage_ = false;
    std::map<TranscriptionModelID, std::string> downloadErrors_;
    std::map<TranscriptionModelID, std::string> selectionErrors_;
    std::optional<std::string> languageError_;
    std::optional<UUID> downloadOperationID_;
    std::map<TranscriptionModelID, TranscriptionModelState> states_;
    bool lastBusy_ = false;

    // Last member: destroyed first, so running work finishes before the fields go.
    SettingsActions actions_{this};
};

}  // namespace kestu
