/*
 * Keeps the sidebar's rows in step with the view model. Every change of meetings, people or search
 * text, and every minute tick, calls refresh. refresh raises a generation and either computes the
 * sectioned indices in place or submits them to a worker whose answer comes back through receive.
 * apply turns indices into rows, diffs them by id through sync and then recomputes the can-delete
 * extras. The worker searches shared copies of the lists, made again only after meetingsChanged or
 * a peopleChanged signal drops them. indexByID_ maps ids back to the view model's list for the
 * rows' lookups.
 */
#include "kestu/Library/MeetingSectionsModel.h"

#include "kestu/LibraryViewModel/AsyncWork.h"
#include "kestu/LibraryViewModel/LibraryValues.h"
#include "kestu/Model/TextExports.h"
#include "kestu/Model/UnicodeText.h"

#include <cmath>

namespace kestu {

MeetingSectionsModel::MeetingSectionsModel(QObject* parent)
    : KeyedListModel([](const SectionedMeeting& row) { return row.id; }, parent) {
    // The can-delete extra is asked of the view model per row, and is false once the meeting can
    // no longer be found by its id.
    setExtraProvider([this](const SectionedMeeting& row) {
        const Meeting* meeting = meetingWithID(row.id);
        return meeting && viewModel_->canDeleteMeeting(*meeting);
    });
    // The sections follow the day: a meeting of today becomes yesterday's after midnight.
    dayTimer_.setInterval(60 * 1000);
    // Each tick runs a whole refresh, including a worker search for a large library with a search
    // text, so a row changes section at most a minute late.
    connect(&dayTimer_, &QTimer::timeout, this, &MeetingSectionsModel::refresh);
    dayTimer_.start();
}

MeetingSectionsModel::~MeetingSectionsModel() = default;

void MeetingSectionsModel::setViewModel(QObject* object) {
    auto* viewModel = qobject_cast<MeetingLibraryViewModel*>(object);
    // qobject_cast gives nullptr for an object of another type, so setting one clears the model
    // just like setting nullptr.
    if (viewModel == viewModel_) return;
    if (viewModel_) disconnect(viewModel_, nullptr, this, nullptr);
    viewModel_ = viewModel;
    // Rebuilds indexByID_ for the new view model (or clears it) and drops both worker copies, so
    // the next large search copies the new lists.
    meetingsChanged();
    people_.reset();
    if (viewModel_) {
        connect(viewModel_, &MeetingLibraryViewModel::meetingsChanged, this, [this] {
            meetingsChanged();
            refresh();
        });
        connect(viewModel_, &MeetingLibraryViewModel::peopleChanged, this, [this] {
            people_.reset();
            refresh();
        });
        // What decides whether a meeting can be deleted now.
        for (auto signal : {&MeetingLibraryViewModel::isBusyChanged,
                            &MeetingLibraryViewModel::summarizingMeetingIDsChanged,
                            &MeetingLibraryViewModel::retranscribingMeetingIDChanged,
                            &MeetingLibraryViewModel::selectingTranscriptionConfigurationMeetingIDsChanged}) {
            // These signals change only the can-delete values, so the rows themselves are not
            // recomputed.
            connect(viewModel_, signal, this, [this] { refreshExtras(); });
        }
    }
    refresh();
    emit viewModelChanged();
}

void MeetingSectionsModel::setSearchText(const QString& text) {
    // An equal text starts no search and emits nothing.
    if (text == searchText_) return;
    searchText_ = text;
    refresh();
    emit searchTextChanged();
}

void MeetingSectionsModel::meetingsChanged() {
    // Dropping the copy makes refresh copy the lists again, and makes receive ignore any answer
    // that indexes the old copy.
    meetings_.reset();
    indexByID_.clear();
    if (!viewModel_) return;
    const auto& meetings = viewModel_->meetings();
    indexByID_.reserve(meetings.size());
    // try_emplace keeps the first index of an id that appears twice, so lookups of that id find
    // the earlier meeting.
    for (std::size_t i = 0; i < meetings.size(); ++i) indexByID_.try_emplace(meetings[i].id(), i);
}

const Meeting* MeetingSectionsModel::meetingWithID(const MeetingID& id) const {
    if (!viewModel_) return nullptr;
    const auto found = indexByID_.find(id);
    // The stored index is checked against the current list's size and the meeting's id, so a stale
    // entry yields nullptr rather than another meeting.
    if (found == indexByID_.end() || found->second >= viewModel_->meetings().size()) return nullptr;
    const Meeting& meeting = viewModel_->meetings()[found->second];
    return meeting.id() == id ? &meeting : nullptr;
}

void MeetingSectionsModel::refresh() {
    // Raised before any path, including the in-place ones, so a worker answer still in flight for
    // an older request is dropped by receive.
    const std::uint64_t generation = ++generation_;
    if (!viewModel_) {
        apply({}, {});
        return;
    }
    const auto& meetings = viewModel_->meetings();
    const std::string query = searchText_.toStdString();
    // A search text of only spaces or newlines counts as no search.
    const bool blank = trimmingWhitespaceAndNewlines(query).empty();
    if (blank) {
        // Nothing to search: sorting and grouping take little even for a large library.
        apply(meetings, sectionedMeetingIndices(meetings, {}, query, Date::now(), MeetingCalendar::current()));
        // A small library is done; a larger one goes on below so the worker can fold its texts
        // ahead of the first keystroke.
        if (meetings.size() <= searchInPlaceLimit) return;
    } else if (meetings.size() <= searchInPlaceLimit) {
        apply(meetings, *inPlaceIndex_.sectionedMeetingIndices(meetings, viewModel_->people(), query, Date::now(),
                                                               MeetingCalendar::current()));
        return;
    }
    // From here the rows keep their current state until the worker answers.
    startWorker();
    if (!meetings_) meetings_ = std::make_shared<const std::vector<Meeting>>(meetings);
    if (!people_) people_ = std::make_shared<const std::vector<Person>>(viewModel_->people());
    if (blank) {
        // While nobody searches, the worker folds a large library's own texts (and any transcript
        // no store keeps folded), so that the first search takes no longer than the ones after
        // it. Once per change of the lists.
        if (preparedMeetings_.lock() == meetings_ && preparedPeople_.lock() == people_) return;
        preparedMeetings_ = meetings_;
        preparedPeople_ = people_;
        MeetingSearchWorker::Request request{generation, meetings_, people_, query, Date::now(),
                                             MeetingCalendar::current()};
        request.prepareOnly = true;
        worker_->submit(std::move(request));
        return;
    }
    // The answer arrives through receive with this generation and is shown only if no newer
    // refresh ran meanwhile.
    worker_->submit({generation, meetings_, people_, query, Date::now(), MeetingCalendar::current()});
}

void MeetingSectionsModel::startWorker() {
    // The worker is made once, at the first refresh of a library larger than searchInPlaceLimit.
    if (!worker_) {
        worker_ = std::make_unique<MeetingSearchWorker>(
            [this](std::uint64_t answered, std::vector<SectionedMeetingIndex> listed) {
                // Runs on the worker's thread; the model takes the answer on its own. A model
                // destroyed meanwhile gets nothing (its worker is gone before it).
                postToThreadOf(this, [this, answered, listed = std::move(listed)]() mutable {
                    receive(answered, std::move(listed));
                });
            });
    }
}

void MeetingSectionsModel::receive(std::uint64_t generation, std::vector<SectionedMeetingIndex> listed) {
    // Only the newest search's answer is shown; the meetings it searched are the current copy.
    if (generation != generation_ || !meetings_) return;
    apply(*meetings_, listed);
}

void MeetingSectionsModel::apply(const std::vector<Meeting>& meetings, const std::vector<SectionedMeetingIndex>& listed) {
    const int before = rowCount();
    std::vector<SectionedMeeting> rows;
    rows.reserve(listed.size());
    for (const auto& entry : listed) {
        // entry.index must index this same vector, the one that was searched.
        const Meeting& meeting = meetings[entry.index];
        rows.push_back({meeting.id(), entry.section, meeting.title(), meeting.status(), meeting.startedAt(),
                        meeting.duration(), meeting.failureMessage(), meeting.recordingAssetName().has_value()});
    }
    // sync computes extras only for inserted or replaced rows, so refreshExtras afterwards also
    // updates rows that were merely kept or moved.
    sync(rows);
    refreshExtras();
    // Read from the view model's whole list rather than the rows, so a search that finds nothing
    // does not report an empty library.
    const bool empty = !viewModel_ || viewModel_->meetings().empty();
    if (empty != libraryIsEmpty_) {
        libraryIsEmpty_ = empty;
        emit libraryIsEmptyChanged();
    }
    if (rowCount() != before) emit countChanged();
}

int MeetingSectionsModel::rowOf(const QString& meetingID) const {
    // Linear in the number of rows; the ids are compared as QStrings.
    for (int row = 0; row < rowCount(); ++row) {
        if (toQString(itemAt(row).id) == meetingID) return row;
    }
    return -1;
}

QString MeetingSectionsModel::meetingIDAt(int row) const {
    // Out of range gives an empty QString.
    if (row < 0 || row >= rowCount()) return {};
    return toQString(itemAt(row).id);
}

const Meeting* MeetingSectionsModel::meetingFor(int row) const { return meetingWithID(itemAt(row).id); }

QVariant MeetingSectionsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const SectionedMeeting& row = itemAt(index.row());
    switch (role) {
    case MeetingIDRole: return toQString(row.id);
    case Qt::DisplayRole:
    case TitleRole: return toQString(row.title);
    case StatusRole: return QString::fromUtf8(row.status.rawValue());
    case MeetingRole: {
        const Meeting* meeting = meetingFor(index.row());
        // Copies the whole current meeting from the view model on each read, or gives an empty
        // value when the meeting is gone.
        return QVariant::fromValue(MeetingValue(meeting ? std::optional<Meeting>(*meeting) : std::nullopt));
    }
    case SectionRole: return QString::fromUtf8(meetingSectionTitle(row.section));
    // The enum's order as an int: today 0, yesterday 1, previous seven days 2, earlier 3.
    case SectionIDRole: return static_cast<int>(row.section);
    case CanDeleteRole: return extraAt(index.row());
    default: return {};
    }
}

QHash<int, QByteArray> MeetingSectionsModel::roleNames() const {
    // The section role's name is what a ListView's section.property refers to.
    return {{MeetingIDRole, "meetingID"}, {TitleRole, "title"},         {StatusRole, "status"},
            {MeetingRole, "meeting"},     {SectionRole, "section"},     {SectionIDRole, "sectionID"},
            {CanDeleteRole, "canDeleteMeeting"}};
}

QString LibraryText::clock(double seconds) {
    return QString::fromStdString(formatClockDuration(seconds));
}

QString LibraryText::remaining(double duration, double currentTime) {
    double r = duration - currentTime;
    // For example, duration 125.4 and position 60 give r = 65.4, shown as "−" and clock(65.4); NaN
    // or a negative difference becomes 0.
    if (std::isnan(r) || r < 0) r = 0;
    // Under one second, and for an infinite difference, the zero clock is shown without a sign.
    if (r >= 1 && std::isfinite(r)) return QStringLiteral("\u2212") + clock(r);
    return clock(0);
}

QString LibraryText::mediumDateShortTime(const QDateTime& date) {
    // An invalid QDateTime gives an empty string.
    if (!date.isValid()) return {};
    return QString::fromStdString(
        MeetingCalendar::current().formatMediumDateShortTime(Date(date.toMSecsSinceEpoch() / 1000.0)));
}

} // namespace kestu
