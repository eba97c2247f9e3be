// MeetingLibraryViewModel: the one observable object behind every library window and the
// floating recording panel. It holds the meetings and people as the library's live lists deliver
// them, the selection, the per-meeting progress and error state of the long-running actions, the
// speech-model and AI-model lists and the one error text of the window alert. The playback of the
// selected meeting is an object of its own (MeetingPlayback) that it loads as the selection moves;
// the summary tab's state for one meeting (MeetingSummaryState) and a transcript's rows
// (TranscriptTurnListModel) follow it from outside, each readable and tested alone.
// It reaches the rest of the system only through its Dependencies.
//
// Threading: the object lives on the GUI thread and every operation is called there. A blocking
// use case runs on the view model's own thread pool; its result or failure comes back by a queued
// call with the view model as context, so a view model that is gone by then drops it. Each
// asynchronous operation returns a PendingOperation owned by the view model, which frees it once
// the listeners of its finished signal have run: read it when it finishes (or at once, when it
// has already), and hold it in a QPointer beyond that.
//
// Observation: every observed field is a property whose change signal fires only when the new
// value differs from the stored one; an in-place change of one meeting or person always signals.
#pragma once

// moc cannot parse the standard library's C++20 headers; it needs none of these.
#ifndef Q_MOC_RUN
#include "kestu/LibraryViewModel/LibraryClock.h"
#include "kestu/LibraryViewModel/LibraryListModels.h"
#include "kestu/LibraryViewModel/LibraryValues.h"
#include "kestu/LibraryViewModel/MeetingPlayback.h"
#include "kestu/LibraryViewModel/PendingOperation.h"
#include "kestu/Model/AIValues.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Model/Person.h"
#include "kestu/Model/TranscriptionModel.h"
#include "kestu/Storage/LiveListSubscription.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Transcription/TranscriptionInterfaces.h"
#include "kestu/Workflow/AIModelUseCases.h"
#include "kestu/Workflow/Analytics.h"
#include "kestu/Workflow/GenerateMeetingSummaryUseCase.h"
#include "kestu/Workflow/MeetingAudioUseCases.h"
#include "kestu/Workflow/MeetingConfigurationUseCases.h"
#include "kestu/Workflow/MeetingLibraryUseCases.h"
#include "kestu/Workflow/StartMeetingUseCase.h"
#include "kestu/Workflow/StopMeetingUseCase.h"
#include "kestu/Workflow/TranscriptionModelUseCases.h"
#include "kestu/Workflow/TranscriptionRetryUseCases.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>
#endif

namespace kestu {

class MeetingLibraryViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList meetings READ qmlMeetings NOTIFY meetingsChanged)
    Q_PROPERTY(QAbstractListModel* meetingsModel READ meetingsModel CONSTANT)
    Q_PROPERTY(QVariantList people READ qmlPeople NOTIFY peopleChanged)
    Q_PROPERTY(QAbstractListModel* peopleModel READ peopleModel CONSTANT)
    Q_PROPERTY(QString selectedMeetingID READ qmlSelectedMeetingID WRITE qmlSetSelectedMeetingID NOTIFY
                   selectedMeetingIDChanged)
    Q_PROPERTY(QString renameTitle READ qmlRenameTitle WRITE qmlSetRenameTitle NOTIFY renameTitleChanged)
    Q_PROPERTY(double recordingElapsed READ recordingElapsed NOTIFY recordingElapsedChanged)
    Q_PROPERTY(Stage transcriptionProgress READ qmlTranscriptionProgress NOTIFY transcriptionProgressChanged)
    Q_PROPERTY(QString retranscribingMeetingID READ qmlRetranscribingMeetingID NOTIFY retranscribingMeetingIDChanged)
    Q_PROPERTY(Stage retranscriptionProgress READ qmlRetranscriptionProgress NOTIFY retranscriptionProgressChanged)
    Q_PROPERTY(QVariantMap transcriptionErrors READ qmlTranscriptionErrors NOTIFY transcriptionErrorsChanged)
    Q_PROPERTY(QStringList selectingTranscriptionConfigurationMeetingIDs READ
                   qmlSelectingTranscriptionConfigurationMeetingIDs NOTIFY
                       selectingTranscriptionConfigurationMeetingIDsChanged)
    Q_PROPERTY(kestu::TranscriptionModelsValue transcriptionModels READ qmlTranscriptionModels NOTIFY
                   transcriptionModelsChanged)
    Q_PROPERTY(kestu::PlaybackValue playback READ qmlPlayback NOTIFY playbackChanged)
    Q_PROPERTY(QStringList summarizingMeetingIDs READ qmlSummarizingMeetingIDs NOTIFY summarizingMeetingIDsChanged)
    Q_PROPERTY(QVariantMap summaryErrors READ qmlSummaryErrors NOTIFY summaryErrorsChanged)
    Q_PROPERTY(QVariantList aiProviders READ qmlAIProviders NOTIFY aiProvidersChanged)
    Q_PROPERTY(QVariantMap aiModels READ qmlAIModels NOTIFY aiModelsChanged)
    Q_PROPERTY(QVariantMap aiModelErrors READ qmlAIModelErrors NOTIFY aiModelErrorsChanged)
    // "No error" and an empty error text are different: an empty text still shows the alert.
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)
    Q_PROPERTY(QString errorMessage READ qmlErrorMessage NOTIFY errorMessageChanged)
    // Queries that views read; each notifies when its value changes.
    Q_PROPERTY(bool hasRecordingMeeting READ hasRecordingMeeting NOTIFY hasRecordingMeetingChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    // From load() until the first list of meetings (or its failure) is in: an empty list then
    // means "not read yet", not "no meetings".
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(kestu::MeetingValue selectedMeeting READ qmlSelectedMeeting NOTIFY selectedMeetingChanged)
    Q_PROPERTY(bool canDeleteSelectedMeeting READ canDeleteSelectedMeeting NOTIFY canDeleteSelectedMeetingChanged)
    Q_PROPERTY(QVariantList peopleInSelectedMeeting READ qmlPeopleInSelectedMeeting NOTIFY
                   peopleInSelectedMeetingChanged)

public:
    // The stage of a transcription; None when nothing is reported.
    enum class Stage { None, Preparing, Processing, Assembling };
    Q_ENUM(Stage)

    struct Dependencies {
        std::shared_ptr<RecoverInterruptedMeetingsUseCase> recoverInterruptedMeetings;
        std::shared_ptr<ObserveMeetingsUseCase> observeMeetings;
        std::function<LiveListSubscription(MeetingRepository::PeopleHandler, MeetingRepository::FailureHandler)>
            observePeople;
        std::function<Person(const std::string& fullName)> addPerson;
        std::function<Person(const PersonID&, const std::string& fullName)> renamePerson;
        std::function<void(const PersonID&)> deletePerson;
        std::function<Meeting(const MeetingID&, const UUID& turnID, const PersonID&)> assignPersonToUnknownTurn;
        std::function<Meeting(const MeetingID&, SpeakerID, const std::optional<PersonID>&)> assignPerson;
        std::function<std::pair<Person, Meeting>(const std::string& fullName, const MeetingID&, SpeakerID)>
            addPersonAndAssign;
        std::function<std::pair<Person, Meeting>(const std::string& fullName, const MeetingID&, const UUID& turnID)>
            addPersonAndAssignToUnknownTurn;
        std::shared_ptr<StartMeetingUseCase> startMeeting;
        std::shared_ptr<StopMeetingUseCase> stopMeeting;
        std::shared_ptr<RetryMeetingTranscriptionUseCase> retryTranscription;
        std::shared_ptr<RetranscribeMeetingUseCase> retranscribe;
        std::shared_ptr<LoadTranscriptionModelsUseCase> loadTranscriptionModels;
        std::shared_ptr<SelectMeetingTranscriptionModelUseCase> selectTranscriptionModel;
        std::shared_ptr<SelectMeetingTranscriptionLanguageUseCase> selectTranscriptionLanguage;
        std::shared_ptr<RenameMeetingUseCase> renameMeeting;
        std::shared_ptr<DeleteMeetingUseCase> deleteMeeting;
        std::shared_ptr<LoadAIModelsUseCase> loadAIModels;
        std::shared_ptr<SelectMeetingSummaryModelUseCase> selectSummaryModel;
        std::shared_ptr<GenerateMeetingSummaryUseCase> generateSummary;
        std::shared_ptr<LoadMeetingAudioUseCase> loadAudio;
        std::shared_ptr<ToggleMeetingAudioPlaybackUseCase> togglePlayback;
        std::shared_ptr<SeekMeetingAudioUseCase> seekAudio;
        std::shared_ptr<ReadMeetingAudioPlaybackUseCase> readPlayback;
        std::shared_ptr<ClearMeetingAudioUseCase> clearAudio;
    };

    // Starts nothing. Without a clock the system's is used; without analytics, events go to the
    // process-wide sender (sharedAnalytics) as it is when each event is recorded.
    explicit MeetingLibraryViewModel(Dependencies dependencies, std::shared_ptr<LibraryClock> clock = nullptr,
                                     std::shared_ptr<AnalyticsCapturing> analytics = nullptr,
                                     QObject* parent = nullptr);
    ~MeetingLibraryViewModel() override;

    const Dependencies& dependencies() const { return dependencies_; }

    // --- Observed fields (C++ form) ---
    const std::vector<Meeting>& meetings() const { return meetings_; }
    const std::vector<Person>& people() const { return people_; }
    const std::optional<MeetingID>& selectedMeetingID() const { return selectedMeetingID_; }
    const std::string& renameTitle() const { return renameTitle_; }
    double recordingElapsed() const { return recordingElapsed_; }
    const std::optional<TranscriptionProgress>& transcriptionProgress() const { return transcriptionProgress_; }
    const std::optional<MeetingID>& retranscribingMeetingID() const { return retranscribingMeetingID_; }
    const std::optional<TranscriptionProgress>& retranscriptionProgress() const { return retranscriptionProgress_; }
    const std::map<MeetingID, std::string>& transcriptionErrors() const { return transcriptionErrors_; }
    const std::set<MeetingID>& selectingTranscriptionConfigurationMeetingIDs() const {
        return selectingTranscriptionConfigurationMeetingIDs_;
    }
    const TranscriptionModelSnapshot& transcriptionModels() const { return transcriptionModels_; }
    const MeetingPlaybackSnapshot& playback() const { return playback_->snapshot(); }
    // The playback of the selected meeting, which the view model loads as the selection changes.
    MeetingPlayback* meetingPlayback() const { return playback_; }
    const std::set<MeetingID>& summarizingMeetingIDs() const { return summarizingMeetingIDs_; }
    const std::map<MeetingID, std::string>& summaryErrors() const { return summaryErrors_; }
    const std::vector<AIProviderDescriptor>& aiProviders() const { return aiProviders_; }
    const std::map<AIProviderID, std::vector<AIModelDescriptor>>& aiModels() const { return aiModels_; }
    const std::map<AIProviderID, std::string>& aiModelErrors() const { return aiModelErrors_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    MeetingListModel* meetingsModel() const { return meetingsModel_; }
    PersonListModel* peopleModel() const { return peopleModel_; }

    // Setters that views and sibling operations use; each signals only a real change.
    void setSelectedMeetingID(std::optional<MeetingID> id);
    void setRenameTitle(std::string title);
    void setTranscriptionModels(TranscriptionModelSnapshot snapshot);
    void setRetranscriptionProgress(std::optional<TranscriptionProgress> stage);
    void setSummaryErrors(std::map<MeetingID, std::string> errors);
    void setErrorMessage(std::optional<std::string> message);
    // Stores the text without signalling, for a caller that signals the change itself.
    void storeErrorMessage(std::optional<std::string> message) { errorMessage_ = std::move(message); }

    // --- Queries ---
    std::optional<Meeting> selectedMeeting() const;
    bool hasRecordingMeeting() const;
    bool isBusy() const;
    bool canDeleteMeeting(const Meeting& meeting) const;
    std::vector<Person> peopleInMeeting(const Meeting& meeting) const;
    int assignedMeetingCount(const PersonID& id) const;
    bool canDeleteSelectedMeeting() const;
    // A retranscription or a change of speech model or language blocks the meeting's summary
    // and its summary model; a running generation does not block the model.
    bool isSummaryBlocked(const MeetingID& id) const;
    bool hasError() const { return errorMessage_.has_value(); }
    bool isLoading() const { return awaitingFirstMeetings_; }

    // Every operation below that returns a PendingOperation succeeds or fails as PendingOperation
    // says: refused requests and failed use cases fail. Besides, a failure shows in the window's
    // alert, except where a method names another place: a meeting's transcription error (speech
    // model, language, retranscription), its summary error (summaries, summary model), or
    // nowhere but the operation (adding, renaming and deleting people: their sheets show it).
    // Refusals show nowhere, save an unassigned turn's ids from QML that name nothing (alerted).

    // --- Loading, streams, recording ---
    // Loads once per view model: recovery, then the meetings list; once its first value is in,
    // the people list and both model lists. A first value that fails lets the next call load again.
    Q_INVOKABLE kestu::PendingOperation* load();
    void applyMeetings(std::vector<Meeting> meetings);
    Q_INVOKABLE void refreshSelection();
    void upsertMeeting(const Meeting& meeting);
    void updateRecordingTimer();
    Q_INVOKABLE kestu::PendingOperation* startMeeting();
    // Result: true (also when nothing records). A request made while a stop runs gets that
    // stop's operation.
    Q_INVOKABLE kestu::PendingOperation* stopMeeting();
    Q_INVOKABLE void dismissError() { setErrorMessage(std::nullopt); }
    // Runs the injected load-transcription-models use case and stores its snapshot; a library
    // window does this each time it becomes the key window. A failed load keeps the list as it
    // was and shows nowhere.
    Q_INVOKABLE kestu::PendingOperation* reloadTranscriptionModels();
    // Callable from any thread: the stage is stored on the GUI thread, if the view model still exists.
    static void postTranscriptionProgress(TranscriptionProgress stage, QPointer<MeetingLibraryViewModel> viewModel);
    static void postRetranscriptionProgress(TranscriptionProgress stage, QPointer<MeetingLibraryViewModel> viewModel,
                                            const MeetingID& meetingID);

    // --- Transcription configuration, retry and retranscription ---
    PendingOperation* selectTranscriptionModel(TranscriptionModelID model);
    PendingOperation* selectTranscriptionLanguage(const TranscriptionLanguageID& language);
    Q_INVOKABLE kestu::PendingOperation* retryTranscription();
    Q_INVOKABLE kestu::PendingOperation* retranscribeSelectedMeeting();

    // --- People and speaker assignment ---
    PendingOperation* assignPersonToUnknownTurn(const PersonID& personID, const UUID& turnID);
    PendingOperation* assignPerson(const std::optional<PersonID>& personID, SpeakerID speakerID);
    // These fail (the operation's exception) instead of alerting: the sheets show the failure.
    PendingOperation* addPersonAndAssign(const std::string& name, SpeakerID speakerID);
    PendingOperation* addPersonAndAssignToUnknownTurn(const std::string& name, const UUID& turnID);
    // Result: the new or renamed person (PersonValue).
    Q_INVOKABLE kestu::PendingOperation* addPerson(const QString& name);
    PendingOperation* renamePerson(const PersonID& id, const std::string& name);
    PendingOperation* deletePerson(const Person& person);
    void insertPerson(const Person& person);
    void upsertPerson(const Person& person);
    static void sortPeopleByName(std::vector<Person>& people);
    static void sortSpeakerAssignmentsBySpeaker(std::vector<SpeakerAssignment>& assignments);

    // --- Summaries ---
    Q_INVOKABLE kestu::PendingOperation* generateSummary();
    PendingOperation* selectSummaryModel(const AIModelSelection& selection);

    // --- Rename, delete ---
    Q_INVOKABLE kestu::PendingOperation* renameSelectedMeeting();
    Q_INVOKABLE kestu::PendingOperation* deleteSelectedMeeting();

    // --- Playback (the selected meeting's MeetingPlayback) ---
    Q_INVOKABLE void seek(double seconds) { playback_->seek(seconds); }
    // A recording that did not open when the meeting was selected is tried again here, and its
    // failure shows in the window's alert.
    Q_INVOKABLE void togglePlayback();
    Q_INVOKABLE void pausePlayback() { playback_->pause(); }

    // --- QML forms of the operations that take values ---
    Q_INVOKABLE kestu::PendingOperation* selectTranscriptionModel(const QString& modelID);
    Q_INVOKABLE kestu::PendingOperation* selectTranscriptionLanguage(const QString& languageID);
    Q_INVOKABLE kestu::PendingOperation* assignPersonToUnknownTurn(const QString& personID, const QString& turnID);
    // An empty person id removes the speaker's assignment.
    Q_INVOKABLE kestu::PendingOperation* assignPerson(const QString& personID, qint64 speakerID);
    Q_INVOKABLE kestu::PendingOperation* addPersonAndAssign(const QString& name, qint64 speakerID);
    Q_INVOKABLE kestu::PendingOperation* addPersonAndAssignToUnknownTurn(const QString& name, const QString& turnID);
    Q_INVOKABLE kestu::PendingOperation* renamePerson(const QString& personID, const QString& name);
    Q_INVOKABLE kestu::PendingOperation* deletePerson(const QString& personID);
    Q_INVOKABLE kestu::PendingOperation* selectSummaryModel(const QString& providerID, const QString& modelID);
    Q_INVOKABLE int assignedMeetingCount(const QString& personID) const;
    Q_INVOKABLE QVariantList peopleInMeeting(const QString& meetingID) const;

signals:
    void meetingsChanged();
    void isLoadingChanged();
    void peopleChanged();
    void selectedMeetingIDChanged();
    void renameTitleChanged();
    void recordingElapsedChanged();
    void transcriptionProgressChanged();
    void retranscribingMeetingIDChanged();
    void retranscriptionProgressChanged();
    void transcriptionErrorsChanged();
    void selectingTranscriptionConfigurationMeetingIDsChanged();
    void transcriptionModelsChanged();
    void playbackChanged();
    void summarizingMeetingIDsChanged();
    void summaryErrorsChanged();
    void aiProvidersChanged();
    void aiModelsChanged();
    void aiModelErrorsChanged();
    void errorMessageChanged();
    void hasRecordingMeetingChanged();
    void isBusyChanged();
    void selectedMeetingChanged();
    void canDeleteSelectedMeetingChanged();
    void peopleInSelectedMeetingChanged();

private:
    template <class T>
    struct Mailbox;

    PendingOperation* newOperation();
    // Runs `work` on the pool and hands its outcome back on the GUI thread.
    template <class Work, class OnSuccess, class OnFailure>
    void run(Work work, OnSuccess onSuccess, OnFailure onFailure);
    // Adds a person and assigns it in the selected meeting through `add(meetingID)`.
    template <class Add>
    PendingOperation* addPersonAndAssignInSelectedMeeting(Add add);
    void record(const char* eventName);

    // Loading.
    void observeMeetingsAfterRecovery();
    void receiveMeetings();
    void startListLoads();
    void receivePeople();
    void setAwaitingFirstMeetings(bool awaiting);

    // Changes of the observed fields that keep the list models and the queries in step.
    // `changedIDs`: the meetings that can differ from the last list of the stream (see
    // receiveMeetings); without it every meeting is compared.
    void setMeetings(std::vector<Meeting> meetings, const std::unordered_set<MeetingID>* changedIDs = nullptr);
    void applyMeetings(std::vector<Meeting> meetings, const std::unordered_set<MeetingID>* changedIDs);
    void replaceMeetingAt(std::size_t index, const Meeting& meeting);
    void setPeople(std::vector<Person> people);
    void setRecordingElapsed(double seconds);
    void setTranscriptionProgress(std::optional<TranscriptionProgress> stage);
    void setRetranscribingMeetingID(std::optional<MeetingID> id);
    void setTranscriptionErrors(std::map<MeetingID, std::string> errors);
    void setTranscriptionError(const MeetingID& id, std::optional<std::string> text);
    void setSelectingTranscriptionConfiguration(const MeetingID& id, bool selecting);
    void setSummarizing(const MeetingID& id, bool summarizing);
    void setSummaryError(const MeetingID& id, std::optional<std::string> text);
    void setAIModels(const AIModelsSnapshot& snapshot);
    void updateQueries();
    void updateRowQueries();

    // Timers.
    void cancelRecordingTimer();
    void recordingClockRound();

    // `done` gets the stop's failure, or null.
    void performStopMeeting(std::function<void(std::exception_ptr)> done);
    std::size_t indexOfMeeting(const MeetingID& id) const;

    // QML accessors.
    QVariantList qmlMeetings() const;
    QVariantList qmlPeople() const { return personValues(people_); }
    QString qmlSelectedMeetingID() const;
    void qmlSetSelectedMeetingID(const QString& id);
    QString qmlRenameTitle() const { return toQString(renameTitle_); }
    void qmlSetRenameTitle(const QString& title) { setRenameTitle(title.toStdString()); }
    Stage qmlTranscriptionProgress() const;
    QString qmlRetranscribingMeetingID() const;
    Stage qmlRetranscriptionProgress() const;
    QVariantMap qmlTranscriptionErrors() const;
    QStringList qmlSelectingTranscriptionConfigurationMeetingIDs() const;
    TranscriptionModelsValue qmlTranscriptionModels() const { return TranscriptionModelsValue(transcriptionModels_); }
    PlaybackValue qmlPlayback() const { return PlaybackValue(playback_->snapshot()); }
    QStringList qmlSummarizingMeetingIDs() const;
    QVariantMap qmlSummaryErrors() const;
    QVariantList qmlAIProviders() const;
    QVariantMap qmlAIModels() const;
    QVariantMap qmlAIModelErrors() const;
    QString qmlErrorMessage() const { return errorMessage_ ? toQString(*errorMessage_) : QString(); }
    MeetingValue qmlSelectedMeeting() const { return MeetingValue(selectedMeetingCache_); }
    QVariantList qmlPeopleInSelectedMeeting() const { return personValues(peopleInSelectedMeetingCache_); }

    const Dependencies dependencies_;
    const std::shared_ptr<LibraryClock> clock_;
    const std::shared_ptr<AnalyticsCapturing> analytics_;
    std::unique_ptr<QThreadPool> pool_;

    bool hasStartedLoading_ = false;
    bool awaitingFirstMeetings_ = false;
    QPointer<PendingOperation> loadOperation_;
    LiveListSubscription meetingsSubscription_;
    LiveListSubscription peopleSubscription_;
    std::shared_ptr<Mailbox<std::vector<Meeting>>> meetingsMailbox_;
    std::shared_ptr<Mailbox<std::vector<Person>>> peopleMailbox_;
    QPointer<PendingOperation> stopOperation_;

    std::unique_ptr<ScheduledCall> recordingTimer_;
    std::optional<Meeting> recordingTimerMeeting_;

    std::vector<Meeting> meetings_;
    // Whether meetings_ is the stream's last list apart from the meetings in locallyChanged_.
    bool meetingsFollowStream_ = false;
    std::unordered_set<MeetingID> locallyChanged_;
    std::vector<Person> people_;
    std::optional<MeetingID> selectedMeetingID_;
    std::string renameTitle_;
    double recordingElapsed_ = 0;
    std::optional<TranscriptionProgress> transcriptionProgress_;
    std::optional<MeetingID> retranscribingMeetingID_;
    std::optional<TranscriptionProgress> retranscriptionProgress_;
    std::map<MeetingID, std::string> transcriptionErrors_;
    std::set<MeetingID> selectingTranscriptionConfigurationMeetingIDs_;
    TranscriptionModelSnapshot transcriptionModels_;
    std::set<MeetingID> summarizingMeetingIDs_;
    std::map<MeetingID, std::string> summaryErrors_;
    std::vector<AIProviderDescriptor> aiProviders_;
    std::map<AIProviderID, std::vector<AIModelDescriptor>> aiModels_;
    std::map<AIProviderID, std::string> aiModelErrors_;
    std::optional<std::string> errorMessage_;

    MeetingListModel* meetingsModel_;
    PersonListModel* peopleModel_;
    MeetingPlayback* playback_;

    // The queries' last values, to signal only their changes.
    bool hasRecordingMeetingCache_ = false;
    bool isBusyCache_ = false;
    std::optional<Meeting> selectedMeetingCache_;
    bool canDeleteSelectedMeetingCache_ = false;
    std::vector<Person> peopleInSelectedMeetingCache_;
};

} // namespace kestu
