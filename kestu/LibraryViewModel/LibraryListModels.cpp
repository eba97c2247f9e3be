/*
 * Serves the rows of the meeting and person list models to QML. Each role reads a field of the
 * item that KeyedListModel stores, or reads the extra values kept beside it. The key lambdas
 * passed to the base make each item's id the key that sync diffs by.
 */
#include "kestu/LibraryViewModel/LibraryListModels.h"

#include "kestu/LibraryViewModel/LibraryValues.h"

namespace kestu {

// The meeting's id is the row key, so a meeting whose fields change keeps its row and is signalled
// as changed.
MeetingListModel::MeetingListModel(QObject* parent)
    : KeyedListModel([](const Meeting& meeting) { return meeting.id(); }, parent) {}

QVariant MeetingListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Meeting& meeting = itemAt(index.row());
    switch (role) {
    case IdRole: return toQString(meeting.id());
    case Qt::DisplayRole:
    case TitleRole: return toQString(meeting.title());
    case StartedAtRole: return toQDateTime(meeting.startedAt());
    case StatusRole: return QString::fromUtf8(meeting.status().rawValue());
    case MeetingRole: return QVariant::fromValue(MeetingValue(meeting));
    // Extras are the values stored at the last sync, replace or refreshExtras; reading a role
    // never recomputes them.
    case CanDeleteRole: return extraAt(index.row()).canDelete;
    // The people assigned in this meeting, as stored in the row's extra, converted to values for
    // QML.
    case PeopleInMeetingRole: return personValues(extraAt(index.row()).people);
    default: return {};
    }
}

QHash<int, QByteArray> MeetingListModel::roleNames() const {
    return {{IdRole, "meetingID"},  {TitleRole, "title"},          {StartedAtRole, "startedAt"},
            {StatusRole, "status"}, {MeetingRole, "meeting"},      {CanDeleteRole, "canDeleteMeeting"},
            {PeopleInMeetingRole, "peopleInMeeting"}};
}

PersonListModel::PersonListModel(QObject* parent)
    : KeyedListModel([](const Person& person) { return person.id(); }, parent) {}

QVariant PersonListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Person& person = itemAt(index.row());
    switch (role) {
    case IdRole: return toQString(person.id());
    case Qt::DisplayRole:
    case FullNameRole: return toQString(person.fullName());
    case ColorIndexRole: return person.colorIndex();
    case InitialsRole: return toQString(person.initials());
    case PersonRole: return QVariant::fromValue(PersonValue(person));
    // The int extra, which is 0 while no extra provider is set, because extraOf then returns
    // Extra{}.
    case AssignedMeetingCountRole: return extraAt(index.row());
    default: return {};
    }
}

QHash<int, QByteArray> PersonListModel::roleNames() const {
    return {{IdRole, "personID"},       {FullNameRole, "fullName"}, {ColorIndexRole, "colorIndex"},
            {InitialsRole, "initials"}, {PersonRole, "person"},     {AssignedMeetingCountRole, "assignedMeetingCount"}};
}

} // namespace kestu
