// The sidebar's list: the view model's meetings filtered by the search text, newest first, with
// the date section of each row as the `section` role (for a ListView's section.property). Rows
// change by id-keyed diffs, never by a reset, so the list keeps its selection and scroll position
// while meetings arrive, the search text changes or the day turns. Also the two text helpers of
// the library views (clock text and the header's date).
//
// The search keeps each meeting's folded texts between keystrokes. A small library is searched
// in place; a larger one on a worker thread, so a keystroke never waits for a search: the list
// follows when the newest search is done, and a search overtaken by a newer one is dropped. A
// blank search text lists every meeting in place, and meanwhile the worker folds a large
// library's titles and summaries, so that the first keystroke finds them ready. Transcripts kept
// in the library database are searched there (MeetingSearch.h) and never read for it.
#pragma once

// moc cannot parse the standard library's C++20 headers; it needs none of these.
#ifndef Q_MOC_RUN
#include "kestu/Library/MeetingSearch.h"
#include "kestu/Library/MeetingSections.h"
#include "kestu/LibraryViewModel/LibraryListModels.h"
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>
#endif

#include <QtQml/qqmlregistration.h>

namespace kestu {

// A row: the meeting's id and section and what its row shows of it. The meeting itself is read
// from the view model when asked for, so a refresh copies no transcript.
struct SectionedMeeting {
    MeetingID id;
    MeetingLibrarySection::ID section;
    std::string title;
    MeetingStatus status = MeetingStatus::completed;
    Date startedAt;
    double duration = 0;
    std::optional<std::string> failureMessage;
    bool hasRecording = false;

    friend bool operator==(const SectionedMeeting&, const SectionedMeeting&) = default;
};

class MeetingSectionsModel : public KeyedListModel<SectionedMeeting, MeetingID, bool> {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Whether the library has any meeting at all, whatever the search.
    Q_PROPERTY(bool libraryIsEmpty READ libraryIsEmpty NOTIFY libraryIsEmptyChanged)

public:
    enum Role {
        MeetingIDRole = Qt::UserRole + 1,
        TitleRole,
        StatusRole,
        MeetingRole,
        SectionRole,
        SectionIDRole,
        CanDeleteRole,
    };

    explicit MeetingSectionsModel(QObject* parent = nullptr);
    ~MeetingSectionsModel() override;

    // Libraries up to this many meetings are searched on the calling (GUI) thread, and so is any
    // library when the search text is blank (listing every meeting only sorts and groups them).
    static constexpr std::size_t searchInPlaceLimit = 32;

    QObject* viewModel() const { return viewModel_; }
    void setViewModel(QObject* viewModel);
    QString searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    int count() const { return rowCount(); }
    bool libraryIsEmpty() const { return libraryIsEmpty_; }

    // Computes the sections again (meetings, people, search text and the current day).
    Q_INVOKABLE void refresh();
    // The row of a meeting, or -1.
    Q_INVOKABLE int rowOf(const QString& meetingID) const;
    Q_INVOKABLE QString meetingIDAt(int row) const;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void viewModelChanged();
    void searchTextChanged();
    void countChanged();
    void libraryIsEmptyChanged();

protected:
    QList<int> extraRoles() const override { return {CanDeleteRole}; }

private:
    // The view model's meeting with that id (nothing when it is gone).
    const Meeting* meetingFor(int row) const;
    const Meeting* meetingWithID(const MeetingID& id) const;
    void meetingsChanged();
    // Shows a search's result over the meetings it searched.
    void apply(const std::vector<Meeting>& meetings, const std::vector<SectionedMeetingIndex>& listed);
    void receive(std::uint64_t generation, std::vector<SectionedMeetingIndex> listed);
    void startWorker();

    QPointer<MeetingLibraryViewModel> viewModel_;
    QString searchText_;
    bool libraryIsEmpty_ = true;
    QTimer dayTimer_;
    // Where each meeting is in the view model's list, for the rows' lookups.
    std::unordered_map<MeetingID, std::size_t> indexByID_;

    MeetingSearchIndex inPlaceIndex_;
    std::unique_ptr<MeetingSearchWorker> worker_;  // made for the first large library
    std::uint64_t generation_ = 0;                 // of the newest search asked for
    // What the worker searches: copies of the view model's lists, made again when they change.
    std::shared_ptr<const std::vector<Meeting>> meetings_;
    std::shared_ptr<const std::vector<Person>> people_;
    // The lists whose texts the worker was last asked to fold ahead of a search.
    std::weak_ptr<const std::vector<Meeting>> preparedMeetings_;
    std::weak_ptr<const std::vector<Person>> preparedPeople_;
};

// Texts of the library views.
class LibraryText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // "%02d:%02d" below an hour, "%02d:%02d:%02d" from an hour; negative values as zero.
    Q_INVOKABLE static QString clock(double seconds);
    // The remaining time of playback: "−" and the clock text from one second, else "00:00".
    Q_INVOKABLE static QString remaining(double duration, double currentTime);
    // The date in the current locale's medium date and short time styles, host time zone.
    Q_INVOKABLE static QString mediumDateShortTime(const QDateTime& date);
};

} // namespace kestu
