/*
 * Drives the people operations of SQLiteMeetingRepository against a fresh database from the
 * RepositoryTest fixture, and checks the returned values, the stored columns and what live
 * observers receive. Names pass through one rule: trimmed, with inner runs of whitespace collapsed
 * to one space. A blank name fails with invalidName before any id is looked up. Unknown meetings,
 * turns, speakers or people, a missing transcript and an exhausted speaker number fail with
 * invalidAssignment and leave stored rows unchanged. Writes that touch people and meetings are
 * checked to commit as one write, including under concurrent writers.
 */
#include "kestu/Storage/RepositoryTestSupport.h"

#include <algorithm>
#include <limits>
#include <thread>

using namespace kestu;
using namespace kestu::test;

namespace {

using PeopleRepositoryTest = RepositoryTest;

// Expected values for the failure checks below: personFailureOf returns an optional, and EXPECT_EQ
// compares it with these by value, so the exact kind of failure matters, not merely that something
// was thrown.
const PersonFailure invalidAssignment = PersonFailure::invalidAssignment();
const PersonFailure invalidName = PersonFailure::invalidName();

// Flattens a meeting's assignments into (raw speaker number, person) pairs in the order
// speakerAssignments() yields them, so expectations can be written as literal vectors.
std::vector<std::pair<std::int64_t, PersonID>> assignmentsOf(const Meeting& meeting)
{
    std::vector<std::pair<std::int64_t, PersonID>> result;
    for (const auto& a : meeting.speakerAssignments()) result.emplace_back(a.speakerID.rawValue, a.personID);
    return result;
}

TEST_F(PeopleRepositoryTest, AddedPeopleHaveNormalisedNamesAndComeOrderedByName)
{
    Deliveries<Person> deliveries;
    // The first delivery comes from the initial fetch before any write, so waiting for a count of
    // 1 separates it from the deliveries the writes cause.
    auto subscription = observePeople(deliveries);
    ASSERT_TRUE(deliveries.waitForCount(1));
    EXPECT_TRUE(deliveries.last().empty());

    // Leading, trailing and repeated inner spaces are reduced: "  Voz   Varoreri " comes back as
    // "Voz Varoreri", and the column check shows that the normalised form is also what gets
    // stored.
    const Person voz = repository.addPerson("  Voz   Varoreri ");
    EXPECT_EQ(voz.fullName(), "Voz Varoreri");
    EXPECT_EQ(columnText("person", "fullName", voz.id().rawValue.uuidString()), "Voz Varoreri");
    ASSERT_TRUE(deliveries.waitForCount(2));

    // Space, tab and newline all count as blank, so this throws invalidName and commits nothing.
    EXPECT_EQ(personFailureOf([&] { repository.addPerson(" \t\n "); }), invalidName);
    for (const char* name : {"bob", "Alice", "\xC3\x89mile"}) repository.addPerson(name);
    // Waits on the size of the newest list rather than on a delivery count, because how many lists
    // three commits produce is not fixed.
    ASSERT_TRUE(deliveries.waitForLast([](const auto& list) { return list.size() == 4; }));
    // The order is case-sensitive: "Alice" and "Voz Varoreri" sort before "bob".
    EXPECT_EQ(namesOf(repository.fetchPeople()), (std::vector<std::string>{"Alice", "Voz Varoreri", "bob", "\xC3\x89mile"}));
    EXPECT_EQ(deliveries.last(), repository.fetchPeople());
    // The blank name committed nothing, so it delivered nothing: one list of one person only. The
    // lists only grow, though one may come twice: a fetch that runs after the next commit reads
    // that commit's state, and the commit then brings one more fetch of it.
    const auto all = deliveries.all();
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].size(), all[i - 1].size());
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& list) { return list.size() == 1; }), 1);

    // A meeting write delivers no people list.
    const auto count = deliveries.count();
    // saveMeeting commits to the meeting table only. If it woke the people observer, the addPerson
    // after it would leave count + 2 deliveries instead of count + 1.
    repository.saveMeeting(makeMeeting("Meeting", 1));
    repository.addPerson("Zed");
    ASSERT_TRUE(deliveries.waitForLast([](const auto& list) { return list.size() == 5; }));
    EXPECT_EQ(deliveries.count(), count + 1);
}

TEST_F(PeopleRepositoryTest, RowsWrittenElsewhereAreReadWithTheNameRule)
{
    // executeRaw bypasses the repository, so the row keeps its untrimmed name "  Voz ". The read
    // has to apply the same name rule itself.
    const std::string id = UUID::random().uuidString();
    executeRaw("INSERT INTO person (id, fullName) VALUES (?, '  Voz ')", {id});
    const auto people = repository.fetchPeople();
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].fullName(), "Voz");
    EXPECT_EQ(people[0].id().rawValue.uuidString(), id);
    // The colour index is not a column in the insert. It has to equal personColorIndex of the id
    // that was read back.
    EXPECT_EQ(people[0].colorIndex(), personColorIndex(people[0].id()));

    struct Case {
        const char* name;
        const char* id;
        const char* fullName;
        const char* text;
    };
    // Each bad row makes both a plain fetch and the live list fail with the same storage failure.
    // The row is deleted at the end of each case, and the subscription ends with the loop body, so
    // the next case starts again from the one good row.
    for (const Case& c : {Case{"id not a UUID", "P-1", "Somebody", "The selected speaker or person is no longer available"},
                          Case{"blank name", "00000000-0000-0000-0000-000000000001", " \t ", "Enter a name"}}) {
        Deliveries<Person> deliveries;
        auto subscription = observePeople(deliveries);
        ASSERT_TRUE(deliveries.waitForCount(1)) << c.name;
        // This commit makes the observer refetch. The refetch meets the bad row and reports it
        // through the failure callback rather than as a list.
        executeRaw("INSERT INTO person (id, fullName) VALUES (?, ?)", {c.id, c.fullName});
        EXPECT_EQ(meetingFailureOf([&] { repository.fetchPeople(); }), MeetingFailure::storage(c.text)) << c.name;
        ASSERT_TRUE(deliveries.waitForFailure()) << c.name;
        EXPECT_EQ(deliveries.failure(), MeetingFailure::storage(c.text)) << c.name;
        executeRaw("DELETE FROM person WHERE id = ?", {c.id});
    }
}

TEST_F(PeopleRepositoryTest, RenameChecksTheNameFirstThenThePerson)
{
    const Person ada = repository.addPerson("Ada");
    // Renaming keeps the id and applies the same normalisation as adding a person.
    const Person renamed = repository.renamePerson(ada.id(), " Ada   Lovelace ");
    EXPECT_EQ(renamed.fullName(), "Ada Lovelace");
    EXPECT_EQ(renamed.id(), ada.id());
    EXPECT_EQ(repository.fetchPeople(), std::vector<Person>{renamed});

    const PersonID unknown = PersonID::random();
    // With the same unknown id, a valid name gives invalidAssignment but a blank name gives
    // invalidName, so the name is checked before the person is looked up.
    EXPECT_EQ(personFailureOf([&] { repository.renamePerson(unknown, "Valid"); }), invalidAssignment);
    EXPECT_EQ(personFailureOf([&] { repository.renamePerson(unknown, "   "); }), invalidName);
    // Neither failed rename added or removed anyone.
    EXPECT_EQ(repository.fetchPeople().size(), 1u);
}

TEST_F(PeopleRepositoryTest, DeletingAPersonRemovesTheirAssignmentsInOneWrite)
{
    const Person p = repository.addPerson("P");
    const Person other = repository.addPerson("Other");
    // A gives speaker 2 to p. C gives p speakers 1 and 3. Deleting p therefore has to remove one
    // entry from A and two from C.
    const Meeting a = makeMeeting("A", 3, MeetingStatus::completed, transcriptWithSpeakers({1, 2}),
                                  {{SpeakerID{1}, other.id()}, {SpeakerID{2}, p.id()}});
    const Meeting c = makeMeeting("C", 1, MeetingStatus::completed, transcriptWithSpeakers({1, 2, 3}),
                                  {{SpeakerID{1}, p.id()}, {SpeakerID{2}, other.id()}, {SpeakerID{3}, p.id()}});
    repository.saveMeeting(a);
    repository.saveMeeting(c);
    // B was written before assignments existed: a rewrite would turn its NULL into "[]".
    const std::string b = UUID::random().uuidString();
    executeRaw("INSERT INTO meeting (id, title, startedAt, duration, status, transcriptionModelID) "
               "VALUES (?, 'B', 2, 1, 'completed', 'whisperSmall')",
               {b});

    Deliveries<Meeting> meetings;
    Deliveries<Person> people;
    // Both observers are subscribed after the meetings exist, so their first delivery is the state
    // before the delete.
    auto meetingSubscription = observeMeetings(meetings);
    auto peopleSubscription = observePeople(people);
    ASSERT_TRUE(meetings.waitForCount(1));
    ASSERT_TRUE(people.waitForCount(1));

    // One write changes both tables, so each observer should receive exactly one new list, not one
    // for each meeting it touched.
    repository.deletePerson(p.id());
    ASSERT_TRUE(meetings.waitForCount(2));
    ASSERT_TRUE(people.waitForCount(2));
    EXPECT_EQ(namesOf(people.last()), std::vector<std::string>{"Other"});
    // Only p's entries disappear. The other person's assignments keep their speaker numbers.
    EXPECT_EQ(assignmentsOf(*repository.fetchMeeting(a.id())),
              (std::vector<std::pair<std::int64_t, PersonID>>{{1, other.id()}}));
    EXPECT_EQ(assignmentsOf(*repository.fetchMeeting(c.id())),
              (std::vector<std::pair<std::int64_t, PersonID>>{{2, other.id()}}));
    EXPECT_EQ(columnText("meeting", "speakerAssignmentsData", b), std::nullopt);
    // The last delivered meetings list equals a fresh read of every meeting, so the observer saw
    // the committed state of the delete.
    EXPECT_EQ(meetings.last(), allMeetings());

    // One more write of each kind shows that the delete delivered exactly one list each.
    repository.addPerson("Later");
    repository.saveMeeting(makeMeeting("Later", 9));
    ASSERT_TRUE(meetings.waitForCount(3));
    ASSERT_TRUE(people.waitForCount(3));
    // The meeting started at 9 comes first, ahead of the ones started at 1, 2 and 3, so the third
    // delivery includes the new meeting.
    EXPECT_EQ(titlesOf(meetings.last()).front(), "Later");
    // The sorted list is now "Later", "Other". "Other" still being last shows that this delivery
    // includes the added person.
    EXPECT_EQ(namesOf(people.last()).back(), "Other");

    // Deleting the same id a second time finds no person and throws invalidAssignment.
    EXPECT_EQ(personFailureOf([&] { repository.deletePerson(p.id()); }), invalidAssignment);
}

TEST_F(PeopleRepositoryTest, ACorruptMeetingBlocksDeletingAPerson)
{
    const Person p = repository.addPerson("P");
    const Meeting a = makeMeeting("A", 3, MeetingStatus::completed, transcriptWithSpeakers({1}),
                                  {{SpeakerID{1}, p.id()}});
    repository.saveMeeting(a);
    // The 'archived' status written here is one the repository cannot decode. Deleting p reads the
    // meetings to strip assignments, and this row makes the whole delete fail with a storage
    // failure.
    executeRaw("INSERT INTO meeting (id, title, startedAt, duration, status, transcriptionModelID) "
               "VALUES (?, 'Archived', 2, 1, 'archived', 'whisperSmall')",
               {UUID::random().uuidString()});
    EXPECT_EQ(meetingFailureOf([&] { repository.deletePerson(p.id()); }),
              MeetingFailure::storage("The database contains an invalid meeting"));
    // Nothing was committed: p still exists, and A's assignment blob is byte for byte what
    // fromMeeting encoded.
    EXPECT_EQ(repository.fetchPeople(), std::vector<Person>{p});
    EXPECT_EQ(columnText("meeting", "speakerAssignmentsData", a.id().rawValue.uuidString()),
              MeetingRecord::fromMeeting(a).speakerAssignmentsData);
}

TEST_F(PeopleRepositoryTest, AssigningAnUnknownTurnGivesItTheNextSpeakerNumber)
{
    const Person p = repository.addPerson("P");
    const Person q = repository.addPerson("Q");
    // Speakers 1, 2, 4 and 2 again, with the third turn unattributed. The highest number in use is
    // 4, so the new speaker becomes 5 even though 3 is free.
    const Transcript transcript = transcriptWithSpeakers({1, 2, std::nullopt, 4, 2});
    const UUID unknownTurn = transcript.turns[2].id;
    const Meeting meeting = makeMeeting("M", 1, MeetingStatus::completed, transcript,
                                        {{SpeakerID{4}, q.id()}, {SpeakerID{1}, q.id()}});
    repository.saveMeeting(meeting);

    Deliveries<Meeting> deliveries;
    auto subscription = observeMeetings(deliveries);
    ASSERT_TRUE(deliveries.waitForCount(1));

    const Meeting updated = repository.assignPersonToUnknownTurn(meeting.id(), unknownTurn, p.id());
    EXPECT_EQ(updated.transcript()->turns[2].speakerID, SpeakerID{5});
    // The assignments come back ordered by speaker number, although they were given as 4 then 1.
    EXPECT_EQ(assignmentsOf(updated),
              (std::vector<std::pair<std::int64_t, PersonID>>{{1, q.id()}, {4, q.id()}, {5, p.id()}}));
    // Only the speaker of that turn changed.
    Transcript expected = transcript;
    expected.turns[2].speakerID = SpeakerID{5};
    EXPECT_EQ(*updated.transcript(), expected);
    EXPECT_EQ(repository.fetchMeeting(meeting.id()), updated);
    // The assignment is one commit, so exactly one more meetings list arrives, and it holds the
    // updated meeting.
    ASSERT_TRUE(deliveries.waitForCount(2));
    EXPECT_EQ(deliveries.last(), std::vector<Meeting>{updated});

    // The turn has a speaker now.
    EXPECT_EQ(personFailureOf([&] { repository.assignPersonToUnknownTurn(meeting.id(), unknownTurn, p.id()); }),
              invalidAssignment);
}

TEST_F(PeopleRepositoryTest, TurnAssignmentFailures)
{
    const Person p = repository.addPerson("P");
    const Transcript noSpeakers = transcriptWithSpeakers({std::nullopt, std::nullopt});
    const Meeting first = makeMeeting("First", 1, MeetingStatus::completed, noSpeakers);
    repository.saveMeeting(first);
    // The only speaker already uses the largest int64, so there is no next number. Assigning the
    // unknown turn fails with invalidAssignment instead of producing a number.
    const Transcript largest = transcriptWithSpeakers({std::numeric_limits<std::int64_t>::max(), std::nullopt});
    const Meeting full = makeMeeting("Full", 2, MeetingStatus::completed, largest);
    repository.saveMeeting(full);
    const Meeting withoutTranscript = makeMeeting("None", 3);
    repository.saveMeeting(withoutTranscript);

    struct Case {
        const char* name;
        MeetingID meeting;
        UUID turn;
        PersonID person;
    };
    // Each case changes one argument of an otherwise valid call. The "no transcript" case reuses a
    // turn id from another transcript, because that meeting has no turns to choose from.
    const std::vector<Case> cases = {
        {"unknown meeting", MeetingID::random(), noSpeakers.turns[0].id, p.id()},
        {"unknown turn", first.id(), UUID::random(), p.id()},
        {"unknown person", first.id(), noSpeakers.turns[0].id, PersonID::random()},
        {"no transcript", withoutTranscript.id(), noSpeakers.turns[0].id, p.id()},
        {"no number left", full.id(), largest.turns[1].id, p.id()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(personFailureOf([&] { repository.assignPersonToUnknownTurn(c.meeting, c.turn, c.person); }),
                  invalidAssignment)
            << c.name;
    }
    // None of the failed calls changed either meeting.
    EXPECT_EQ(repository.fetchMeeting(first.id()), first);
    EXPECT_EQ(repository.fetchMeeting(full.id()), full);

    // With no speaker anywhere the new number is 1.
    const Meeting updated = repository.assignPersonToUnknownTurn(first.id(), noSpeakers.turns[1].id, p.id());
    EXPECT_EQ(updated.transcript()->turns[1].speakerID, SpeakerID{1});
    EXPECT_EQ(updated.transcript()->turns[0].speakerID, std::nullopt);

    // Adding a person for a turn that cannot be assigned stores no person.
    EXPECT_EQ(personFailureOf([&] { repository.addPersonAndAssignToUnknownTurn(full.id(), largest.turns[1].id, "New"); }),
              invalidAssignment);
    // A blank name fails with invalidName even though the turn itself could be assigned.
    EXPECT_EQ(personFailureOf([&] { repository.addPersonAndAssignToUnknownTurn(first.id(), noSpeakers.turns[0].id, " "); }),
              invalidName);
    // Neither failing call left a person behind, so adding the person and assigning the turn
    // succeed or fail together.
    EXPECT_EQ(repository.fetchPeople(), std::vector<Person>{p});
    const auto [added, meeting] =
        repository.addPersonAndAssignToUnknownTurn(first.id(), noSpeakers.turns[0].id, " New  Person ");
    EXPECT_EQ(added.fullName(), "New Person");
    // Speaker 1 was taken by the assignment above, so this turn gets 2.
    EXPECT_EQ(meeting.transcript()->turns[0].speakerID, SpeakerID{2});
    EXPECT_EQ(assignmentsOf(meeting), (std::vector<std::pair<std::int64_t, PersonID>>{{1, p.id()}, {2, added.id()}}));
    EXPECT_EQ(repository.fetchMeeting(first.id()), meeting);
    EXPECT_EQ(repository.fetchPeople().size(), 2u);
}

TEST_F(PeopleRepositoryTest, AssigningASpeakerReplacesOrRemovesItsPerson)
{
    const Person p = repository.addPerson("P");
    const Person q = repository.addPerson("Q");
    const Person r = repository.addPerson("R");
    const Meeting meeting = makeMeeting("M", 1, MeetingStatus::completed, transcriptWithSpeakers({1, 2, 3}),
                                        {{SpeakerID{1}, r.id()}, {SpeakerID{2}, p.id()}, {SpeakerID{3}, r.id()}});
    repository.saveMeeting(meeting);

    // Only speaker 2 changes. r keeps both of its speakers, so one person can hold several
    // speakers in one meeting.
    Meeting updated = repository.assignPerson(meeting.id(), SpeakerID{2}, q.id());
    EXPECT_EQ(assignmentsOf(updated),
              (std::vector<std::pair<std::int64_t, PersonID>>{{1, r.id()}, {2, q.id()}, {3, r.id()}}));
    updated = repository.assignPerson(meeting.id(), SpeakerID{2}, std::nullopt);
    EXPECT_EQ(assignmentsOf(updated), (std::vector<std::pair<std::int64_t, PersonID>>{{1, r.id()}, {3, r.id()}}));
    // Unassigning a speaker without an assignment still saves (and returns) the meeting.
    EXPECT_EQ(repository.assignPerson(meeting.id(), SpeakerID{2}, std::nullopt), updated);
    EXPECT_EQ(repository.fetchMeeting(meeting.id()), updated);

    const Meeting none = makeMeeting("None", 2);
    repository.saveMeeting(none);
    struct Case {
        const char* name;
        MeetingID meeting;
        SpeakerID speaker;
        std::optional<PersonID> person;
    };
    // Unassigning (nullopt) still checks that the speaker occurs in the transcript.
    const std::vector<Case> cases = {
        {"speaker not in the transcript", meeting.id(), SpeakerID{7}, p.id()},
        {"unassigning a speaker not in the transcript", meeting.id(), SpeakerID{7}, std::nullopt},
        {"no transcript", none.id(), SpeakerID{1}, p.id()},
        {"unknown meeting", MeetingID::random(), SpeakerID{1}, p.id()},
        {"unknown person", meeting.id(), SpeakerID{1}, PersonID::random()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(personFailureOf([&] { repository.assignPerson(c.meeting, c.speaker, c.person); }), invalidAssignment)
            << c.name;
    }
    // The failed cases left the meeting as the last successful call saved it.
    EXPECT_EQ(repository.fetchMeeting(meeting.id()), updated);
}

TEST_F(PeopleRepositoryTest, AddingAPersonForASpeaker)
{
    const Person p = repository.addPerson("P");
    const Meeting meeting = makeMeeting("M", 1, MeetingStatus::completed, transcriptWithSpeakers({1, 2}),
                                        {{SpeakerID{2}, p.id()}});
    repository.saveMeeting(meeting);

    // Speaker 3 is not in the transcript. The call fails before "Nobody" is stored, as the people
    // check after these cases shows.
    EXPECT_EQ(personFailureOf([&] { repository.addPersonAndAssign(meeting.id(), SpeakerID{3}, "Nobody"); }),
              invalidAssignment);
    EXPECT_EQ(personFailureOf([&] { repository.addPersonAndAssign(MeetingID::random(), SpeakerID{1}, "Nobody"); }),
              invalidAssignment);
    EXPECT_EQ(personFailureOf([&] { repository.addPersonAndAssign(meeting.id(), SpeakerID{1}, "\t"); }), invalidName);
    EXPECT_EQ(repository.fetchPeople(), std::vector<Person>{p});

    // Speaker 2 belonged to p. It moves to the new person, and p loses the speaker but stays
    // stored.
    const auto [added, updated] = repository.addPersonAndAssign(meeting.id(), SpeakerID{2}, "Grace  Hopper");
    EXPECT_EQ(added.fullName(), "Grace Hopper");
    EXPECT_EQ(assignmentsOf(updated), (std::vector<std::pair<std::int64_t, PersonID>>{{2, added.id()}}));
    EXPECT_EQ(repository.fetchMeeting(meeting.id()), updated);
    // "Grace Hopper" sorts before "P".
    EXPECT_EQ(namesOf(repository.fetchPeople()), (std::vector<std::string>{"Grace Hopper", "P"}));
}

TEST_F(PeopleRepositoryTest, ConcurrentAssignmentsLoseNothingAndNeverPointAtADeletedPerson)
{
    constexpr int speakers = 12;
    // Speakers 1 to 12, one per worker thread, so no two workers ever assign the same speaker.
    std::vector<std::optional<std::int64_t>> turns;
    for (int s = 1; s <= speakers; ++s) turns.push_back(s);
    const Meeting meeting = makeMeeting("M", 1, MeetingStatus::completed, transcriptWithSpeakers(turns));
    repository.saveMeeting(meeting);
    std::vector<Person> people;
    for (int s = 1; s <= speakers; ++s) people.push_back(repository.addPerson("Person " + std::to_string(s)));
    const Person doomed = repository.addPerson("Doomed");

    // Whether each speaker's racing assignment to the doomed person landed (one slot per thread).
    std::vector<char> racingLanded(speakers + 1, 0);
    std::vector<std::thread> workers;
    for (int s = 1; s <= speakers; ++s) {
        // Each worker first gives its speaker its own person, then races the deletion with an
        // assignment to the doomed person.
        workers.emplace_back([&, s] {
            repository.assignPerson(meeting.id(), SpeakerID{s}, people[s - 1].id());
            // Racing the deletion: either the deletion came first (and this fails) or it removes
            // this assignment afterwards.
            try {
                repository.assignPerson(meeting.id(), SpeakerID{s}, doomed.id());
                racingLanded[s] = 1;
            } catch (const PersonFailure& failure) {
                EXPECT_EQ(failure, invalidAssignment);
            }
        });
    }
    // The deleting thread starts last, but it can commit before, between or after any worker's
    // writes.
    workers.emplace_back([&] { repository.deletePerson(doomed.id()); });
    for (auto& worker : workers) worker.join();

    // A speaker keeps its first person exactly when its racing assignment failed; when that one
    // landed, the deletion removed it. A lost update between the writers would break either.
    const Meeting final = *repository.fetchMeeting(meeting.id());
    for (int s = 1; s <= speakers; ++s) {
        const std::optional<PersonID> expected =
            racingLanded[s] ? std::nullopt : std::optional<PersonID>(people[s - 1].id());
        EXPECT_EQ(final.assignedPersonID(SpeakerID{s}), expected) << "speaker " << s;
    }
    // The count of zeros includes the unused slot 0, hence the -1. If 5 of the 12 racing
    // assignments landed, there are 13 - 5 = 8 zeros, and 8 - 1 = 7 = 12 - 5 assignments remain.
    EXPECT_EQ(final.speakerAssignments().size(),
              static_cast<std::size_t>(std::count(racingLanded.begin(), racingLanded.end(), 0) - 1));
}

}  // namespace
