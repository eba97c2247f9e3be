// The turns of one meeting's transcript as a list model for the transcript view: each row is a
// turn with the speaker label and person it shows and the entries of its speaker menu, worked out
// here from the meeting's speaker assignments and the library's people, so the view only binds.
//
// Rows are keyed by turn id and change by diffs (a turn whose speaker is assigned changes in
// place; the list is never reset while it holds rows), so the list keeps its scroll position and
// an open menu when a person is assigned, renamed or removed.
#pragma once

// moc cannot parse the standard library's C++20 headers; it needs none of these.
#ifndef Q_MOC_RUN
#include "kestu/LibraryViewModel/LibraryListModels.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Model/Person.h"
#include "kestu/Model/Transcript.h"

#include <QVariant>
#include <QVariantList>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>
#endif

namespace kestu {

// What a turn shows of its speaker: the assigned person while the library still has them.
struct TurnSpeaker {
    std::optional<Person> person;

    friend bool operator==(const TurnSpeaker&, const TurnSpeaker&) = default;
};

// Not final: QML makes it through a subclass of its own.
class TranscriptTurnListModel : public KeyedListModel<TranscriptTurn, UUID, TurnSpeaker> {
    Q_OBJECT
    // A MeetingValue (or anything else for "no meeting": no rows).
    Q_PROPERTY(QVariant meeting READ qmlMeeting WRITE qmlSetMeeting NOTIFY meetingChanged)
    // The library's people as PersonValues, in menu order.
    Q_PROPERTY(QVariantList people READ qmlPeople WRITE qmlSetPeople NOTIFY peopleChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        TurnRole = Qt::UserRole + 1,
        TurnIDRole,
        SpeakerIDRole,
        StartTimeRole,
        TextRole,
        SpeakerLabelRole,
        PersonRole,
        MenuEntriesRole,
    };

    explicit TranscriptTurnListModel(QObject* parent = nullptr);

    void setMeeting(std::optional<Meeting> meeting);
    void setPeople(std::vector<Person> people);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return rowCount(); }

    // The speaker menu of a turn, as its row's `menuEntries` (empty for an unknown id): "unassign"
    // and a separator when a person is shown; each person ({kind: "person", person, checked},
    // the shown one checked); a separator when the turn has a speaker or there are people; "add".
    Q_INVOKABLE QVariantList menuEntries(const QString& turnID) const;

signals:
    void meetingChanged();
    void peopleChanged();
    void countChanged();

protected:
    QList<int> extraRoles() const override { return {SpeakerLabelRole, PersonRole, MenuEntriesRole}; }

private:
    TurnSpeaker speakerOf(const TranscriptTurn& turn) const;
    QVariantList menuEntriesOf(const TranscriptTurn& turn, const TurnSpeaker& speaker) const;
    void rebuildPersonIndex();

    QVariant qmlMeeting() const { return meetingValue_; }
    void qmlSetMeeting(const QVariant& meeting);
    QVariantList qmlPeople() const { return peopleValues_; }
    void qmlSetPeople(const QVariantList& people);

    QVariant meetingValue_;
    QVariantList peopleValues_;
    std::optional<Meeting> meeting_;
    // The transcript the rows were taken from: an unchanged one is not compared turn by turn.
    std::optional<std::uintptr_t> transcriptIdentity_;
    std::vector<Person> people_;
    std::unordered_map<PersonID, std::size_t> personIndex_;
};

} // namespace kestu
