// What the summary tab of one meeting shows besides the summary itself: whether generation and
// the model menu are blocked, whether a summary is being written, the last attempt's error, and
// the summary-model menu's title and rows. It follows the library view model for the meeting it
// is given, so the view binds to it instead of working these out from the view model's maps, and
// it answers with the same rule the view model uses to refuse a request.
//
// Lives on the GUI thread, like the view model; each property signals only a change of its value.
#pragma once

// moc cannot parse the standard library's C++20 headers; it needs none of these.
#ifndef Q_MOC_RUN
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

namespace kestu {

// Not final: QML makes it through a subclass of its own.
class MeetingSummaryState : public QObject {
    Q_OBJECT
    Q_PROPERTY(kestu::MeetingLibraryViewModel* viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    // The meeting's id as text; empty (or not a meeting of the library) for none.
    Q_PROPERTY(QString meetingID READ meetingID WRITE setMeetingID NOTIFY meetingIDChanged)
    // A retranscription or a change of speech model or language blocks generation and the model
    // choice; a running generation does not.
    Q_PROPERTY(bool isBlocked READ isBlocked NOTIFY isBlockedChanged)
    Q_PROPERTY(bool isSummarizing READ isSummarizing NOTIFY isSummarizingChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    // The chosen model's name, "<model> (Unavailable)" when no provider lists it, or "Choose Model".
    Q_PROPERTY(QString modelMenuTitle READ modelMenuTitle NOTIFY modelMenuTitleChanged)
    Q_PROPERTY(bool isModelMenuDisabled READ isModelMenuDisabled NOTIFY isModelMenuDisabledChanged)
    // Per provider: {kind: "header", text, providerID}, then its error or "No available models"
    // ({kind: "text", text, providerID}) or its models ({kind: "model", text, providerID, modelID,
    // checked}).
    Q_PROPERTY(QVariantList modelMenuEntries READ modelMenuEntries NOTIFY modelMenuEntriesChanged)

public:
    explicit MeetingSummaryState(QObject* parent = nullptr);

    MeetingLibraryViewModel* viewModel() const { return viewModel_; }
    void setViewModel(MeetingLibraryViewModel* viewModel);
    QString meetingID() const { return meetingID_; }
    void setMeetingID(const QString& id);

    bool isBlocked() const { return isBlocked_; }
    bool isSummarizing() const { return isSummarizing_; }
    bool hasError() const { return hasError_; }
    QString error() const { return error_; }
    QString modelMenuTitle() const { return modelMenuTitle_; }
    bool isModelMenuDisabled() const { return isModelMenuDisabled_; }
    QVariantList modelMenuEntries() const { return modelMenuEntries_; }

signals:
    void viewModelChanged();
    void meetingIDChanged();
    void isBlockedChanged();
    void isSummarizingChanged();
    void errorChanged();
    void modelMenuTitleChanged();
    void isModelMenuDisabledChanged();
    void modelMenuEntriesChanged();

private:
    void update();

    QPointer<MeetingLibraryViewModel> viewModel_;
    QString meetingID_;
    bool isBlocked_ = false;
    bool isSummarizing_ = false;
    bool hasError_ = false;
    QString error_;
    QString modelMenuTitle_;
    bool isModelMenuDisabled_ = true;
    QVariantList modelMenuEntries_;
};

} // namespace kestu
