#pragma once

#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Storage/SQLite/DatabaseWriter.h"

#include <memory>

namespace kestu {

/// The meeting repository over the library database. It keeps no state of its own besides
/// the database: copies are interchangeable and share it.
class SQLiteMeetingRepository final : public MeetingRepository {
public:
    explicit SQLiteMeetingRepository(std::shared_ptr<sqlite::DatabaseWriter> writer);

    LiveListSubscription observeMeetings(MeetingsHandler onMeetings, FailureHandler onFailure) override;
    std::vector<Meeting> fetchInterruptedMeetings() override;
    std::optional<Meeting> fetchMeeting(const MeetingID& id) override;
    void saveMeeting(const Meeting& meeting) override;
    void deleteMeeting(const MeetingID& id) override;

    LiveListSubscription observePeople(PeopleHandler onPeople, FailureHandler onFailure) override;
    std::vector<Person> fetchPeople() override;
    Person addPerson(const std::string& name) override;
    Person renamePerson(const PersonID& id, const std::string& name) override;
    void deletePerson(const PersonID& id) override;
    Meeting assignPersonToUnknownTurn(const MeetingID& meetingID, const UUID& turnID,
                                      const PersonID& personID) override;
    Meeting assignPerson(const MeetingID& meetingID, SpeakerID speakerID,
                         const std::optional<PersonID>& personID) override;
    std::pair<Person, Meeting> addPersonAndAssign(const MeetingID& meetingID, SpeakerID speakerID,
                                                  const std::string& name) override;
    std::pair<Person, Meeting> addPersonAndAssignToUnknownTurn(const MeetingID& meetingID, const UUID& turnID,
                                                               const std::string& name) override;

    /// Every meeting, newest start first, each row converted; the first bad row fails it all.
    static std::vector<Meeting> fetchAllMeetingsInDatabase(sqlite::Connection& db);
    /// Every person ordered by the bytes of the stored name, with the name normalised again.
    static std::vector<Person> fetchPeopleInDatabase(sqlite::Connection& db);
    /// The meeting with that id; no row fails with PersonFailure::invalidAssignment.
    static Meeting fetchMeetingForAssignment(sqlite::Connection& db, const MeetingID& id);
    /// Fails with PersonFailure::invalidAssignment unless a turn of the transcript has the speaker.
    static void requireSpeakerInTranscript(const Meeting& meeting, SpeakerID speakerID);
    /// A stable sort by ascending speaker number.
    static void sortSpeakerAssignments(std::vector<SpeakerAssignment>& assignments);

private:
    std::shared_ptr<sqlite::DatabaseWriter> writer_;
};

}  // namespace kestu
