#include "kestu/Library/MeetingSectionsModel.h"

#include "kestu/LibraryViewModel/LibraryValues.h"
#include "kestu/Model/TextExports.h"

#include <cmath>

namespace kestu {

MeetingSectionsModel::MeetingSectionsModel(QObject* parent)
    : KeyedListModel([](const SectionedMeeting& row) { return row.id; }, parent) {
    setExtraProvider([this](const SectionedMeeting& row) {
        if (!viewModel_) return false;
        for (const Meeting& meeting : viewModel_->meetings())
            if (meeting.id() == row.id) return viewModel_->canDeleteMeeting(meeting);
        return false;
    });
    // The sections follow the day: a meeting of today becomes yesterday's after midnight.
    dayTimer_.setInterval(60 * 1000);
    connect(&dayTimer_, &QTimer::timeout, this, &MeetingSectionsModel::refresh);
    dayTimer_.start();
}

void MeetingSectionsModel::setViewModel(QObject* object) {
    auto* viewModel = qobject_cast<MeetingLibraryViewModel*>(object);
    if (viewModel == viewModel_) return;
    if (viewModel_) disconnect(viewModel_, nullptr, this, nullptr);
    viewModel_ = viewModel;
    if (viewModel_) {
        connect(viewModel_, &MeetingLibraryViewModel::meetingsChanged, this, &MeetingSectionsModel::refresh);
        connect(viewModel_, &MeetingLibraryViewModel::peopleChanged, this, &MeetingSectionsModel::refresh);
        // What decides whether a meeting can be deleted now.
        for (auto signal : {&MeetingLibraryViewModel::isBusyChanged,
                            &MeetingLibraryViewModel::summarizingMeetingIDsChanged,
                            &MeetingLibraryViewModel::retranscribingMeetingIDChanged,
                            &MeetingLibraryViewModel::selectingTranscriptionConfigurationMeetingIDsChanged}) {
            connect(viewModel_, signal, this, [this] { refreshExtras(); });
        }
    }
    refresh();
    emit viewModelChanged();
}

void MeetingSectionsModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    refresh();
    emit searchTextChanged();
}

void MeetingSectionsModel::refresh() {
    const int before = rowCount();
    std::vector<SectionedMeeting> rows;
    bool empty = true;
    if (viewModel_) {
        empty = viewModel_->meetings().empty();
        const auto& meetings = viewModel_->meetings();
        const auto listed = sectionedMeetingIndices(meetings, viewModel_->people(), searchText_.toStdString(),
                                                    Date::now(), MeetingCalendar::current());
        rows.reserve(listed.size());
        for (const auto& entry : listed) {
            const Meeting& meeting = meetings[entry.index];
            rows.push_back({meeting.id(), entry.section, meeting.title(), meeting.status(), meeting.startedAt(),
                            meeting.duration(), meeting.failureMessage(), meeting.recordingAssetName().has_value()});
        }
    }
    sync(rows);
    refreshExtras();
    if (empty != libraryIsEmpty_) {
        libraryIsEmpty_ = empty;
        emit libraryIsEmptyChanged();
    }
    if (rowCount() != before) emit countChanged();
}

int MeetingSectionsModel::rowOf(const QString& meetingID) const {
    for (int row = 0; row < rowCount(); ++row) {
        if (toQString(itemAt(row).id) == meetingID) return row;
    }
    return -1;
}

QString MeetingSectionsModel::meetingIDAt(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return toQString(itemAt(row).id);
}

const Meeting* MeetingSectionsModel::meetingFor(int row) const {
    if (!viewModel_) return nullptr;
    const MeetingID& id = itemAt(row).id;
    for (const Meeting& meeting : viewModel_->meetings())
        if (meeting.id() == id) return &meeting;
    return nullptr;
}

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
        return QVariant::fromValue(MeetingValue(meeting ? std::optional<Meeting>(*meeting) : std::nullopt));
    }
    case SectionRole: return QString::fromUtf8(meetingSectionTitle(row.section));
    case SectionIDRole: return static_cast<int>(row.section);
    case CanDeleteRole: return extraAt(index.row());
    default: return {};
    }
}

QHash<int, QByteArray> MeetingSectionsModel::roleNames() const {
    return {{MeetingIDRole, "meetingID"}, {TitleRole, "title"},         {StatusRole, "status"},
            {MeetingRole, "meeting"},     {SectionRole, "section"},     {SectionIDRole, "sectionID"},
            {CanDeleteRole, "canDeleteMeeting"}};
}

QString LibraryText::clock(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    return QString::fromStdString(formatClockDuration(seconds));
}

QString LibraryText::remaining(double duration, double currentTime) {
    double r = duration - currentTime;
    if (std::isnan(r) || r < 0) r = 0;
    if (r >= 1 && std::isfinite(r)) return QStringLiteral("\u2212") + clock(r);
    return clock(0);
}

QString LibraryText::mediumDateShortTime(const QDateTime& date) {
    if (!date.isValid()) return {};
    return QString::fromStdString(
        MeetingCalendar::current().formatMediumDateShortTime(Date(date.toMSecsSinceEpoch() / 1000.0)));
}

} // namespace kestu
