/*
 * Implements the meeting and people repository over a shared DatabaseWriter, with live
 * observations of the meeting and person tables. Every public operation does its database work in
 * one read or write transaction and reports failures as MeetingFailure through storageErrors; the
 * person operations let PersonFailure through unchanged. Assignment operations load the meeting
 * inside the write, validate the turn or speaker and the person, and build an updated Meeting with
 * the helpers below. They then save the whole row, so the checks and the save see the same state.
 * Observations fetch on their own thread and report failures through failureForwarder.
 */
#include "kestu/Storage/SQLiteMeetingRepository.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/PersonFailure.h"
#include "kestu/Storage/MeetingListFetcher.h"
#include "kestu/Storage/SQLite/Connection.h"
#include "kestu/Storage/SQLite/ValueObservation.h"

#include <algorithm>
#include <limits>

namespace kestu {

namespace {

using sqlite::Connection;
using sqlite::Row;

const char* const selectAllMeetings = "SELECT * FROM meeting ORDER BY startedAt DESC";
// The two placeholders are bound to the status texts "recording" and "processing".
const char* const selectInterrupted = "SELECT * FROM meeting\nWHERE status IN (?, ?)\nORDER BY startedAt DESC";
const char* const selectMeeting = "SELECT * FROM meeting WHERE id = ?";
const char* const selectPerson = "SELECT 1 FROM person WHERE id = ?";

/// Any failure as the repository reports it: a MeetingFailure (and the listed pass-through
/// types) unchanged, anything else as MeetingFailure::storage with its description.
template <class... PassThrough, class Body>
decltype(auto) storageErrors(Body&& body)
{
    return wrapErrors<PassThrough...>(MeetingFailure::storage, std::forward<Body>(body));
}

// The failure arrives only as an exception_ptr, so it is thrown through rethrowWrapped and the
// MeetingFailure is caught to turn it back into a value.
MeetingFailure meetingFailure(const std::exception_ptr& error)
{
    try {
        rethrowWrapped(error, MeetingFailure::storage);
    } catch (const MeetingFailure& failure) {
        return failure;
    }
}

MeetingFailure peopleFailure(const std::exception_ptr& error)
{
    // The people list reports every failure as storage, PersonFailure included.
    return MeetingFailure::storage(errorDescription(error));
}

// The convert function is applied to each failure; when no handler was given, the failure is
// dropped.
std::function<void(std::exception_ptr)> failureForwarder(MeetingRepository::FailureHandler onFailure,
                                                         MeetingFailure (*convert)(const std::exception_ptr&))
{
    return [onFailure = std::move(onFailure), convert](std::exception_ptr error) {
        if (onFailure) onFailure(convert(error));
    };
}

// Subscription is move-only, so it is shared through a shared_ptr to fit a copyable closure. When
// the last copy of the closure goes away, the Subscription's destructor cancels as well.
LiveListSubscription wrapSubscription(sqlite::Subscription subscription)
{
    auto shared = std::make_shared<sqlite::Subscription>(std::move(subscription));
    return LiveListSubscription([shared] { shared->cancel(); });
}

// Keys are stored and matched as UUID strings.
std::string keyText(const MeetingID& id) { return id.rawValue.uuidString(); }
std::string keyText(const PersonID& id) { return id.rawValue.uuidString(); }

// A missing person row is invalidAssignment, not storage. It runs inside the caller's write, so
// the check holds for the rest of that transaction.
void checkPerson(Connection& db, const PersonID& id)
{
    bool exists = false;
    db.forEachRow(selectPerson, {keyText(id)}, [&](const Row&) { exists = true; });
    if (!exists) throw PersonFailure::invalidAssignment();
}

void saveMeetingRow(Connection& db, const Meeting& meeting) { MeetingRecord::fromMeeting(meeting).save(db); }

/// The one turn the operation names: it must exist and have no speaker.
void requireUnknownTurn(const Meeting& meeting, const UUID& turnID)
{
    const auto& transcript = meeting.transcript();
    // A meeting without a transcript fails, and so does a turn with the right id that already has
    // a speaker.
    const bool found = transcript
                       && std::any_of(transcript->turns.begin(), transcript->turns.end(), [&](const TranscriptTurn& turn) {
                              return turn.id == turnID && !turn.speakerID;
                          });
    if (!found) throw PersonFailure::invalidAssignment();
}

/// One more than the largest speaker number of the transcript, 1 when no turn has a speaker.
SpeakerID newSpeakerNumber(const Transcript& transcript)
{
    // For speakers 2 and 5 the result is 6; with no speakers it is 1. value_or seeds the maximum
    // with the first speaker met.
    std::optional<std::int64_t> largest;
    for (const auto& turn : transcript.turns) {
        if (turn.speakerID) largest = std::max(largest.value_or(turn.speakerID->rawValue), turn.speakerID->rawValue);
    }
    if (!largest) return SpeakerID{1};
    // No number is left above the largest one.
    if (*largest == std::numeric_limits<std::int64_t>::max()) throw PersonFailure::invalidAssignment();
    return SpeakerID{*largest + 1};
}

/// The meeting with the turn given the speaker and the speaker assigned to the person.
Meeting assigningTurn(const Meeting& meeting, const UUID& turnID, SpeakerID speaker, const PersonID& person)
{
    Meeting::Fields fields = meeting.fields();
    // The transcript is dereferenced unchecked; callers run requireUnknownTurn first, which fails
    // when there is no transcript.
    for (auto& turn : fields.transcript->turns) {
        if (turn.id == turnID) turn.speakerID = speaker;
    }
    fields.speakerAssignments.push_back({speaker, person});
    SQLiteMeetingRepository::sortSpeakerAssignments(fields.speakerAssignments);
    return Meeting(std::move(fields));
}

/// The meeting with the speaker's assignments replaced by one to `person`, or removed.
Meeting assigningSpeaker(const Meeting& meeting, SpeakerID speaker, const std::optional<PersonID>& person)
{
    Meeting::Fields fields = meeting.fields();
    auto& assignments = fields.speakerAssignments;
    // Every assignment of the speaker is removed first, so at most one remains. A null person
    // leaves the speaker unassigned, and then no re-sort is needed.
    assignments.erase(std::remove_if(assignments.begin(), assignments.end(),
                                     [&](const SpeakerAssignment& a) { return a.speakerID == speaker; }),
                      assignments.end());
    if (person) {
        assignments.push_back({speaker, *person});
        SQLiteMeetingRepository::sortSpeakerAssignments(assignments);
    }
    return Meeting(std::move(fields));
}

}  // namespace

SQLiteMeetingRepository::SQLiteMeetingRepository(std::shared_ptr<sqlite::DatabaseWriter> writer)
    : writer_(std::move(writer))
{
}

// MARK: Named steps

std::vector<Meeting> SQLiteMeetingRepository::fetchAllMeetingsInDatabase(Connection& db)
{
    std::vector<Meeting> meetings;
    db.forEachRow(selectAllMeetings, {},
                  [&](const Row& row) { meetings.push_back(MeetingRecord::fromRow(row).toMeeting()); });
    return meetings;
}

// A row whose id does not parse as a UUID fails the whole fetch with invalidAssignment, which
// fetchPeople and observePeople report as storage.
std::vector<Person> SQLiteMeetingRepository::fetchPeopleInDatabase(Connection& db)
{
    std::vector<Person> people;
    db.forEachRow("SELECT * FROM person ORDER BY fullName", {}, [&](const Row& row) {
        const PersonRecord record = PersonRecord::fromRow(row);
        const auto id = UUID::parse(record.id);
        if (!id) throw PersonFailure::invalidAssignment();
        people.push_back(Person::create(PersonID{*id}, record.fullName));
    });
    return people;
}

// Same query as fetchMeeting, but an absent meeting becomes invalidAssignment instead of an empty
// optional.
Meeting SQLiteMeetingRepository::fetchMeetingForAssignment(Connection& db, const MeetingID& id)
{
    std::optional<Meeting> meeting;
    db.forEachRow(selectMeeting, {keyText(id)},
                  [&](const Row& row) { meeting = MeetingRecord::fromRow(row).toMeeting(); });
    if (!meeting) throw PersonFailure::invalidAssignment();
    return std::move(*meeting);
}

void SQLiteMeetingRepository::requireSpeakerInTranscript(const Meeting& meeting, SpeakerID speakerID)
{
    const auto& transcript = meeting.transcript();
    // A turn without a speaker never compares equal to the speaker, so only speakers actually
    // present in the transcript pass.
    const bool found = transcript
                       && std::any_of(transcript->turns.begin(), transcript->turns.end(),
                                      [&](const TranscriptTurn& turn) { return turn.speakerID == speakerID; });
    if (!found) throw PersonFailure::invalidAssignment();
}

void SQLiteMeetingRepository::sortSpeakerAssignments(std::vector<SpeakerAssignment>& assignments)
{
    // The stable sort keeps the existing order among assignments with equal speaker numbers.
    std::stable_sort(assignments.begin(), assignments.end(),
                     [](const SpeakerAssignment& a, const SpeakerAssignment& b) { return a.speakerID < b.speakerID; });
}

// MARK: Meetings

LiveListSubscription SQLiteMeetingRepository::observeMeetings(MeetingsHandler onMeetings, FailureHandler onFailure)
{
    // Each stream has its own fetcher: it decodes only the rows whose bytes changed since its
    // last fetch and keeps the decoded meetings of the others; transcripts are read when asked for.
    auto fetcher = std::make_shared<MeetingListFetcher>(writer_);
    // The observed value is a pointer to the list fetcher->fetch returns, so the list is not
    // copied. The observation runs each delivery on its thread before its next fetch.
    return wrapSubscription(sqlite::observeValue<const std::vector<Meeting>*>(
        writer_, {"meeting"}, [fetcher](Connection& db) { return &fetcher->fetch(db); },
        [onMeetings = std::move(onMeetings)](const std::vector<Meeting>* const& meetings) {
            if (onMeetings) onMeetings(*meetings);
        },
        failureForwarder(std::move(onFailure), meetingFailure)));
}

std::vector<Meeting> SQLiteMeetingRepository::fetchInterruptedMeetings()
{
    return storageErrors([&] {
        // Statuses are bound as text values; rows come back newest first.
        return writer_->read([](Connection& db) {
            std::vector<Meeting> meetings;
            db.forEachRow(selectInterrupted, {"recording", "processing"},
                          [&](const Row& row) { meetings.push_back(MeetingRecord::fromRow(row).toMeeting()); });
            return meetings;
        });
    });
}

std::optional<Meeting> SQLiteMeetingRepository::fetchMeeting(const MeetingID& id)
{
    return storageErrors([&] {
        // An absent meeting yields an empty optional rather than a failure.
        return writer_->read([&](Connection& db) {
            std::optional<Meeting> meeting;
            db.forEachRow(selectMeeting, {keyText(id)},
                          [&](const Row& row) { meeting = MeetingRecord::fromRow(row).toMeeting(); });
            return meeting;
        });
    });
}

void SQLiteMeetingRepository::saveMeeting(const Meeting& meeting)
{
    storageErrors([&] {
        // Encoded here, on the caller's thread: the writer only stores the finished row.
        const MeetingRecord record = MeetingRecord::fromMeeting(meeting);
        writer_->write([&](Connection& db) { record.save(db); });
    });
}

void SQLiteMeetingRepository::deleteMeeting(const MeetingID& id)
{
    storageErrors([&] {
        // Deleting an id that has no row changes nothing and is not an error.
        writer_->write([&](Connection& db) { db.execute("DELETE FROM meeting WHERE id = ?", {keyText(id)}); });
    });
}

// MARK: People

LiveListSubscription SQLiteMeetingRepository::observePeople(PeopleHandler onPeople, FailureHandler onFailure)
{
    // The static step is passed directly as the fetch function; its failures go through
    // peopleFailure, so they are reported as storage.
    return wrapSubscription(sqlite::observeValue<std::vector<Person>>(
        writer_, {"person"}, &SQLiteMeetingRepository::fetchPeopleInDatabase,
        [onPeople = std::move(onPeople)](const std::vector<Person>& people) {
            if (onPeople) onPeople(people);
        },
        failureForwarder(std::move(onFailure), peopleFailure)));
}

std::vector<Person> SQLiteMeetingRepository::fetchPeople()
{
    // Unlike the other person operations, PersonFailure is not passed through here: everything is
    // reported as storage.
    try {
        return writer_->read([](Connection& db) { return fetchPeopleInDatabase(db); });
    } catch (...) {
        throw peopleFailure(std::current_exception());
    }
}

Person SQLiteMeetingRepository::addPerson(const std::string& name)
{
    // The id is generated before the write, so the returned Person is exactly the row inserted; a
    // PersonFailure from the insert reaches the caller unchanged.
    const Person person = Person::create(PersonID::random(), name);
    storageErrors<PersonFailure>([&] {
        writer_->write([&](Connection& db) { PersonRecord::fromPerson(person).insert(db); });
    });
    return person;
}

Person SQLiteMeetingRepository::renamePerson(const PersonID& id, const std::string& name)
{
    const Person person = Person::create(id, name);
    storageErrors<PersonFailure>([&] {
        writer_->write([&](Connection& db) {
            // An unknown id fails with invalidAssignment before save is reached.
            checkPerson(db, id);
            PersonRecord::fromPerson(person).save(db);
        });
    });
    return person;
}

void SQLiteMeetingRepository::deletePerson(const PersonID& id)
{
    storageErrors<PersonFailure>([&] {
        writer_->write([&](Connection& db) {
            checkPerson(db, id);
            std::vector<Meeting> changed;
            // Meetings are collected first and saved only after the scan of meeting has finished.
            // Then the person is deleted in the same transaction, so no meeting keeps an
            // assignment to a deleted person. Turns keep their speaker numbers.
            db.forEachRow("SELECT * FROM meeting", {}, [&](const Row& row) {
                const Meeting meeting = MeetingRecord::fromRow(row).toMeeting();
                const auto& assignments = meeting.speakerAssignments();
                const bool assigned = std::any_of(assignments.begin(), assignments.end(),
                                                  [&](const SpeakerAssignment& a) { return a.personID == id; });
                if (!assigned) return;
                Meeting::Fields fields = meeting.fields();
                std::erase_if(fields.speakerAssignments, [&](const SpeakerAssignment& a) { return a.personID == id; });
                changed.emplace_back(std::move(fields));
            });
            for (const auto& meeting : changed) saveMeetingRow(db, meeting);
            db.execute("DELETE FROM person WHERE id = ?", {keyText(id)});
        });
    });
}

Meeting SQLiteMeetingRepository::assignPersonToUnknownTurn(const MeetingID& meetingID, const UUID& turnID,
                                                           const PersonID& personID)
{
    return storageErrors<PersonFailure>([&] {
        return writer_->write([&](Connection& db) {
            // Steps run in this order: load, check the turn, check the person, number. For
            // example, with speakers 1 and 3 in the transcript, the unknown turn becomes speaker
            // 4, assigned to the person. The transcript dereference relies on requireUnknownTurn
            // having passed.
            const Meeting meeting = fetchMeetingForAssignment(db, meetingID);
            requireUnknownTurn(meeting, turnID);
            checkPerson(db, personID);
            const SpeakerID speaker = newSpeakerNumber(*meeting.transcript());
            Meeting updated = assigningTurn(meeting, turnID, speaker, personID);
            saveMeetingRow(db, updated);
            return updated;
        });
    });
}

Meeting SQLiteMeetingRepository::assignPerson(const MeetingID& meetingID, SpeakerID speakerID,
                                              const std::optional<PersonID>& personID)
{
    return storageErrors<PersonFailure>([&] {
        return writer_->write([&](Connection& db) {
            const Meeting meeting = fetchMeetingForAssignment(db, meetingID);
            requireSpeakerInTranscript(meeting, speakerID);
            // A null person skips the check and removes the speaker's assignment.
            if (personID) checkPerson(db, *personID);
            Meeting updated = assigningSpeaker(meeting, speakerID, personID);
            saveMeetingRow(db, updated);
            return updated;
        });
    });
}

std::pair<Person, Meeting> SQLiteMeetingRepository::addPersonAndAssign(const MeetingID& meetingID,
                                                                       SpeakerID speakerID, const std::string& name)
{
    const Person person = Person::create(PersonID::random(), name);
    Meeting updated = storageErrors<PersonFailure>([&] {
        return writer_->write([&](Connection& db) {
            const Meeting meeting = fetchMeetingForAssignment(db, meetingID);
            requireSpeakerInTranscript(meeting, speakerID);
            // No checkPerson is needed because the person is inserted in this transaction. A
            // failure after the insert rolls the new person back together with the meeting change.
            PersonRecord::fromPerson(person).insert(db);
            Meeting result = assigningSpeaker(meeting, speakerID, person.id());
            saveMeetingRow(db, result);
            return result;
        });
    });
    return {person, std::move(updated)};
}

std::pair<Person, Meeting> SQLiteMeetingRepository::addPersonAndAssignToUnknownTurn(const MeetingID& meetingID,
                                                                                    const UUID& turnID,
                                                                                    const std::string& name)
{
    const Person person = Person::create(PersonID::random(), name);
    Meeting updated = storageErrors<PersonFailure>([&] {
        return writer_->write([&](Connection& db) {
            const Meeting meeting = fetchMeetingForAssignment(db, meetingID);
            requireUnknownTurn(meeting, turnID);
            const SpeakerID speaker = newSpeakerNumber(*meeting.transcript());
            // The new person and the numbered turn are written in one transaction; a failing check
            // before this line writes nothing.
            PersonRecord::fromPerson(person).insert(db);
            Meeting result = assigningTurn(meeting, turnID, speaker, person.id());
            saveMeetingRow(db, result);
            return result;
        });
    });
    return {person, std::move(updated)};
}

}  // namespace kestu
