#pragma once

#include "kestu/Model/Meeting.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/Person.h"
#include "kestu/Storage/LiveListSubscription.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestu {

/// The storage of the meeting library: every meeting and person the application shows,
/// changes or deletes passes through it. Every operation may be called from any thread; each
/// blocks until its work is done and fails with MeetingFailure (the people operations also
/// with PersonFailure).
class MeetingRepository {
public:
    using MeetingsHandler = std::function<void(const std::vector<Meeting>&)>;
    using PeopleHandler = std::function<void(const std::vector<Person>&)>;
    using FailureHandler = std::function<void(const MeetingFailure&)>;

    virtual ~MeetingRepository() = default;

    /// The whole meeting list, newest start first: at once as it stands, then again after every
    /// committed change of the meetings. Handlers run on a thread of the repository, one at a
    /// time and in commit order; a slow handler is next given the newest list, not a queue of
    /// older ones. A failure ends the deliveries after calling `onFailure` once.
    virtual LiveListSubscription observeMeetings(MeetingsHandler onMeetings, FailureHandler onFailure) = 0;
    /// Meetings left recording or processing, newest start first.
    virtual std::vector<Meeting> fetchInterruptedMeetings() = 0;
    virtual std::optional<Meeting> fetchMeeting(const MeetingID& id) = 0;
    /// Replaces the stored meeting with the same id column by column, or inserts it.
    virtual void saveMeeting(const Meeting& meeting) = 0;
    /// Deletes the meeting's row; an unknown id is not an error.
    virtual void deleteMeeting(const MeetingID& id) = 0;

    /// All people ordered by name, live as for observeMeetings; only changes of people count.
    virtual LiveListSubscription observePeople(PeopleHandler onPeople, FailureHandler onFailure) = 0;
    virtual std::vector<Person> fetchPeople() = 0;
    virtual Person addPerson(const std::string& name) = 0;
    virtual Person renamePerson(const PersonID& id, const std::string& name) = 0;
    /// Deletes the person and removes their assignments from every meeting, in one write.
    virtual void deletePerson(const PersonID& id) = 0;
    /// Gives the turn without a speaker a new speaker number assigned to the person.
    virtual Meeting assignPersonToUnknownTurn(const MeetingID& meetingID, const UUID& turnID,
                                              const PersonID& personID) = 0;
    /// Assigns the speaker to the person, or unassigns it when no person is given.
    virtual Meeting assignPerson(const MeetingID& meetingID, SpeakerID speakerID,
                                 const std::optional<PersonID>& personID) = 0;
    virtual std::pair<Person, Meeting> addPersonAndAssign(const MeetingID& meetingID, SpeakerID speakerID,
                                                          const std::string& name) = 0;
    virtual std::pair<Person, Meeting> addPersonAndAssignToUnknownTurn(const MeetingID& meetingID,
                                                                       const UUID& turnID,
                                                                       const std::string& name) = 0;
};

}  // namespace kestu
