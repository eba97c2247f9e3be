/*
 * Turns a meeting's readable transcript into rows keyed by turn id, and gives each row a
 * TurnSpeaker extra: the person its speaker is assigned to. setMeeting and setPeople are the two
 * inputs, and the meeting and people properties reach them from QML by unwrapping MeetingValue and
 * PersonValue variants. Rows are re-synced only when the transcript's identity changes, and
 * refreshExtras runs after either input changes. speakerOf is registered as the extra provider and
 * looks people up through personIndex_, which maps ids to positions in people_. data and
 * menuEntries read a row's turn together with its stored speaker.
 */
#include "kestu/LibraryViewModel/TranscriptTurnListModel.h"

#include "kestu/LibraryViewModel/LibraryValues.h"
#include "kestu/Model/TextExports.h"

#include <utility>

namespace kestu {

TranscriptTurnListModel::TranscriptTurnListModel(QObject* parent)
    : KeyedListModel([](const TranscriptTurn& turn) { return turn.id; }, parent) {
    // The speaker label, person and menu are read from this stored extra, not recomputed on each
    // read.
    setExtraProvider([this](const TranscriptTurn& turn) { return speakerOf(turn); });
    // count is rowCount, so it changes only when rows are inserted or removed.
    connect(this, &QAbstractItemModel::rowsInserted, this, &TranscriptTurnListModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &TranscriptTurnListModel::countChanged);
}

void TranscriptTurnListModel::setMeeting(std::optional<Meeting> meeting) {
    // The rows' speakers are read from meeting_, so it changes first.
    meeting_ = std::move(meeting);
    // readableTranscript hands back a reference, so its address is kept. It is null when there is
    // no meeting.
    const std::optional<Transcript>* transcript = meeting_ ? &readableTranscript(*meeting_) : nullptr;
    const std::optional<std::uintptr_t> identity =
        transcript && *transcript ? std::optional(meeting_->sharedTranscript().identity()) : std::nullopt;
    // Sync is skipped only when both identities are present and equal. A new meeting value sharing
    // the same transcript keeps its rows, while a meeting with no transcript syncs to an empty
    // list.
    const bool sameTurns = identity && identity == transcriptIdentity_;
    transcriptIdentity_ = identity;
    if (!sameTurns) sync(identity ? (*transcript)->turns : std::vector<TranscriptTurn>{});
    // The assignments may have changed with the meeting.
    refreshExtras();
}

void TranscriptTurnListModel::setPeople(std::vector<Person> people) {
    // An equal list changes nothing, so no index rebuild and no dataChanged follow.
    if (people == people_) return;
    people_ = std::move(people);
    // The index must be rebuilt before extras refresh, because speakerOf reads positions from it;
    // stale positions would point into the new vector.
    rebuildPersonIndex();
    refreshExtras();
    // Every menu lists the people, whoever each turn shows.
    if (rowCount() > 0) emit dataChanged(index(0), index(rowCount() - 1), {MenuEntriesRole});
}

void TranscriptTurnListModel::rebuildPersonIndex() {
    personIndex_.clear();
    personIndex_.reserve(people_.size());
    // If ids repeat, emplace keeps the first position.
    for (std::size_t i = 0; i < people_.size(); ++i) personIndex_.emplace(people_[i].id(), i);
}

TurnSpeaker TranscriptTurnListModel::speakerOf(const TranscriptTurn& turn) const {
    // Returns an empty TurnSpeaker when there is no meeting, the turn has no speaker, the speaker
    // is unassigned, or the assigned person is not in people_.
    if (!meeting_ || !turn.speakerID) return {};
    const std::optional<PersonID> assigned = meeting_->assignedPersonID(*turn.speakerID);
    if (!assigned) return {};
    const auto found = personIndex_.find(*assigned);
    if (found == personIndex_.end()) return {};
    return {people_[found->second]};
}

QVariantList TranscriptTurnListModel::menuEntriesOf(const TranscriptTurn& turn, const TurnSpeaker& speaker) const {
    auto entry = [](const char* kind) { return QVariantMap{{"kind", QString::fromLatin1(kind)}}; };
    QVariantList entries;
    // Reserves room for each person plus at most four fixed entries: unassign, two separators and
    // add.
    entries.reserve(static_cast<qsizetype>(people_.size()) + 4);
    if (speaker.person) entries << entry("unassign") << entry("separator");
    for (const Person& person : people_) {
        entries << QVariantMap{{"kind", QStringLiteral("person")},
                               {"person", QVariant::fromValue(PersonValue(person))},
                               {"checked", speaker.person && speaker.person->id() == person.id()}};
    }
    // With no people and no speaker, the menu is just add. With a shown person among two people,
    // it is unassign, separator, two persons, separator, add.
    if (turn.speakerID || !people_.empty()) entries << entry("separator");
    entries << entry("add");
    return entries;
}

QVariantList TranscriptTurnListModel::menuEntries(const QString& turnID) const {
    const std::optional<UUID> id = uuidFromQString(turnID);
    if (!id) return {};
    // This is a linear scan. An unparsable id and an id matching no row both give an empty list.
    for (int row = 0; row < rowCount(); ++row) {
        if (itemAt(row).id == *id) return menuEntriesOf(itemAt(row), extraAt(row));
    }
    return {};
}

QVariant TranscriptTurnListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const TranscriptTurn& turn = itemAt(index.row());
    const TurnSpeaker& speaker = extraAt(index.row());
    switch (role) {
    case TurnRole: return turnMap(turn);
    case TurnIDRole: return toQString(turn.id);
    // The raw speaker number as qint64, or an invalid QVariant for a turn without a speaker.
    case SpeakerIDRole: return turn.speakerID ? QVariant::fromValue<qint64>(turn.speakerID->rawValue) : QVariant();
    case StartTimeRole: return turn.startTime;
    case Qt::DisplayRole:
    case TextRole: return toQString(turn.text());
    case SpeakerLabelRole: {
        // name must outlive the speakerLabel call, which gets a pointer to it only when a person
        // is shown.
        const std::string name = speaker.person ? speaker.person->fullName() : std::string();
        return toQString(speakerLabel(turn.speakerID, speaker.person ? &name : nullptr));
    }
    case PersonRole: return speaker.person ? QVariant::fromValue(PersonValue(speaker.person)) : QVariant();
    case MenuEntriesRole: return menuEntriesOf(turn, speaker);
    default: return {};
    }
}

QHash<int, QByteArray> TranscriptTurnListModel::roleNames() const {
    return {{TurnRole, "turn"},
            {TurnIDRole, "turnID"},
            {SpeakerIDRole, "speakerID"},
            {StartTimeRole, "startTime"},
            {TextRole, "text"},
            {SpeakerLabelRole, "speakerLabel"},
            {PersonRole, "person"},
            {MenuEntriesRole, "menuEntries"}};
}

void TranscriptTurnListModel::qmlSetMeeting(const QVariant& meeting) {
    // The QML value is kept as given, so the property reads back what was written.
    meetingValue_ = meeting;
    // Anything other than a MeetingValue, including an empty variant, clears the meeting and so
    // the rows.
    setMeeting(meeting.metaType() == QMetaType::fromType<MeetingValue>() ? qvariant_cast<MeetingValue>(meeting).meeting()
                                                                        : std::nullopt);
    emit meetingChanged();
}

void TranscriptTurnListModel::qmlSetPeople(const QVariantList& people) {
    peopleValues_ = people;
    std::vector<Person> persons;
    persons.reserve(static_cast<std::size_t>(people.size()));
    for (const QVariant& entry : people) {
        const PersonValue value = qvariant_cast<PersonValue>(entry);
        // Entries holding no person are dropped, so people_ can be shorter than the QML list.
        if (value.person()) persons.push_back(*value.person());
    }
    setPeople(std::move(persons));
    // This is emitted even when setPeople found the list unchanged.
    emit peopleChanged();
}

} // namespace kestu
