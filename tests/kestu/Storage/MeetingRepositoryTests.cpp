/*
 * Exercises the SQLite-backed meeting repository through the fixture's `repository`, `database`,
 * `executeRaw` and `observeMeetings` helpers, covering reads, saves, deletes, live list streams
 * and how storage failures are reported. A `Deliveries` collects every list or failure that a
 * subscription hands over, and each test waits on it with `waitForCount`, `waitForLast` or
 * `waitForFailure` before it asserts. Later tests drive `MeetingListFetcher` directly inside
 * `database->writer()->read`, to check that it only re-decodes rows that changed and that
 * transcripts are read only when asked for. The last tests cover rows changed by a second
 * connection, and list conversion when no helper thread can be started.
 */
#include "kestu/Model/JSONCoder.h"
#include "kestu/Storage/MeetingListFetcher.h"
#include "kestu/Storage/RepositoryTestSupport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <system_error>
#include <thread>

using namespace kestu;
using namespace kestu::test;
using sqlite::Connection;

namespace {

using MeetingRepositoryTest = RepositoryTest;

// The first delivery on an empty store is an empty list, and reads of unknown IDs come back empty
// or `std::nullopt`.
TEST_F(MeetingRepositoryTest, EmptyLibraryDeliversOneEmptyList)
{
    Deliveries<Meeting> deliveries;
    auto subscription = observeMeetings(deliveries);
    // `ASSERT_TRUE` stops the test if the wait reports false, so later checks never run against a
    // list that has not arrived.
    ASSERT_TRUE(deliveries.waitForCount(1));
    EXPECT_TRUE(deliveries.last().empty());
    EXPECT_TRUE(repository.fetchInterruptedMeetings().empty());
    EXPECT_EQ(repository.fetchMeeting(MeetingID::random()), std::nullopt);
    // Deleting an ID that was never saved must not throw, because an exception here would fail the
    // test.
    repository.deleteMeeting(MeetingID::random());
    // Nothing was written: one more write shows that no list came in between.
    repository.saveMeeting(makeMeeting("Later", 1));
    ASSERT_TRUE(deliveries.waitForCount(2));
    EXPECT_EQ(titlesOf(deliveries.last()), std::vector<std::string>{"Later"});
    // Exactly two lists: the initial empty one and the one for the save. A list delivered for the
    // no-op delete would make this three.
    EXPECT_EQ(deliveries.count(), 2u);
}

// The start times 36000, 39600 and 32400 are the titles' hours in seconds, so newest first reads
// 11:00, 10:00, 09:00 whatever order the saves come in.
TEST_F(MeetingRepositoryTest, EverySaveDeliversTheWholeListNewestFirst)
{
    Deliveries<Meeting> deliveries;
    auto subscription = observeMeetings(deliveries);
    ASSERT_TRUE(deliveries.waitForCount(1));

    const Meeting ten = makeMeeting("10:00", 36000);
    const Meeting eleven = makeMeeting("11:00", 39600);
    const Meeting nine = makeMeeting("09:00", 32400);
    // Counts the initial list, and each save or delete below adds one delivery.
    std::size_t expected = 1;
    for (const auto* meeting : {&ten, &eleven, &nine}) {
        repository.saveMeeting(*meeting);
        ASSERT_TRUE(deliveries.waitForCount(++expected));
    }
    EXPECT_EQ(titlesOf(deliveries.last()), (std::vector<std::string>{"11:00", "10:00", "09:00"}));

    // A new title, then the very same values again: each save delivers the list.
    const Meeting renamed = ten.withTitle("Renamed");
    repository.saveMeeting(renamed);
    ASSERT_TRUE(deliveries.waitForCount(++expected));
    EXPECT_EQ(titlesOf(deliveries.last()), (std::vector<std::string>{"11:00", "Renamed", "09:00"}));
    repository.saveMeeting(renamed);
    ASSERT_TRUE(deliveries.waitForCount(++expected));
    // Saving unchanged values still delivers a list, and that list must equal a full read of the
    // table.
    EXPECT_EQ(deliveries.last(), allMeetings());

    repository.deleteMeeting(eleven.id());
    ASSERT_TRUE(deliveries.waitForCount(++expected));
    EXPECT_EQ(titlesOf(deliveries.last()), (std::vector<std::string>{"Renamed", "09:00"}));
    EXPECT_EQ(repository.fetchMeeting(eleven.id()), std::nullopt);
    // The meetings that were not deleted still read back equal to the values saved.
    EXPECT_EQ(repository.fetchMeeting(nine.id()), nine);
}

// Adding or renaming a person delivers no meeting list, so after the one meeting save the count is
// still two.
TEST_F(MeetingRepositoryTest, PeopleChangesDeliverNoMeetingList)
{
    Deliveries<Meeting> deliveries;
    auto subscription = observeMeetings(deliveries);
    ASSERT_TRUE(deliveries.waitForCount(1));
    const Person person = repository.addPerson("Ada");
    repository.renamePerson(person.id(), "Ada Lovelace");
    repository.saveMeeting(makeMeeting("After people", 1));
    // Waits for a list with one meeting instead of for a count, so that an extra delivery caused
    // by the people writes would show up as a count of three.
    ASSERT_TRUE(deliveries.waitForLast([](const auto& list) { return list.size() == 1; }));
    EXPECT_EQ(deliveries.count(), 2u);
}

TEST_F(MeetingRepositoryTest, InterruptedMeetingsAreThoseRecordingOrProcessingNewestFirst)
{
    // Only `recording` and `processing` count as unfinished. `processing` is saved at start 200
    // and `recording` at 100, so newest first gives processing and then recording.
    const MeetingStatus statuses[] = {MeetingStatus::recording, MeetingStatus::processing, MeetingStatus::completed,
                                      MeetingStatus::failed, MeetingStatus::interrupted};
    double start = 100;
    for (const auto status : statuses) {
        // Each meeting's title is its status's raw value, so the titles name the statuses.
        repository.saveMeeting(makeMeeting(std::string(status.rawValue()), start, status));
        start += 100;
    }
    EXPECT_EQ(titlesOf(repository.fetchInterruptedMeetings()), (std::vector<std::string>{"processing", "recording"}));
}

TEST_F(MeetingRepositoryTest, ACorruptRowFailsReadsThatSeeIt)
{
    repository.saveMeeting(makeMeeting("Good", 1, MeetingStatus::processing));
    Deliveries<Meeting> deliveries;
    auto subscription = observeMeetings(deliveries);
    ASSERT_TRUE(deliveries.waitForCount(1));

    // The raw insert goes around the repository and stores the status `archived`, which decoding
    // is expected to reject with the invalid-meeting failure.
    executeRaw("INSERT INTO meeting (id, title, startedAt, duration, status, transcriptionModelID) "
               "VALUES (?, 'Archived', 5, 1, 'archived', 'whisperSmall')",
               {UUID::random().uuidString()});
    // The live stream reports that failure instead of delivering a list.
    ASSERT_TRUE(deliveries.waitForFailure());
    const auto invalid = MeetingFailure::storage("The database contains an invalid meeting");
    EXPECT_EQ(deliveries.failure(), invalid);
    // The description puts a fixed sentence before the storage text, and it does so for this read
    // failure too.
    EXPECT_EQ(deliveries.failure()->description(),
              "The meeting could not be saved. The database contains an invalid meeting");
    // No list is delivered after the failure, so the count stays at the initial one.
    EXPECT_EQ(deliveries.count(), 1u);

    // The unfinished-meetings query does not read that row; a new stream fails at once.
    EXPECT_EQ(repository.fetchInterruptedMeetings().size(), 1u);
    Deliveries<Meeting> second;
    auto secondSubscription = observeMeetings(second);
    ASSERT_TRUE(second.waitForFailure());
    // A new subscription fails before it delivers any list at all.
    EXPECT_EQ(second.count(), 0u);

    const std::string processingID = UUID::random().uuidString();
    // This row has the status `processing`, so the unfinished-meetings query does read it. Its
    // unknown model ID yields the same invalid-meeting failure as the bad status did.
    executeRaw("INSERT INTO meeting (id, title, startedAt, duration, status, transcriptionModelID) "
               "VALUES (?, 'Bad model', 6, 1, 'processing', 'parakeetTDTv4')",
               {processingID});
    EXPECT_EQ(meetingFailureOf([&] { repository.fetchInterruptedMeetings(); }), invalid);
    EXPECT_EQ(meetingFailureOf([&] { repository.fetchMeeting(MeetingID{*UUID::parse(processingID)}); }), invalid);
}

TEST_F(MeetingRepositoryTest, FailedWriteKeepsThePreviousRow)
{
    const Meeting meeting = makeMeeting("Before", 1);
    repository.saveMeeting(meeting);
    // The trigger fires only on an UPDATE that sets the title `Boom`. The test therefore relies on
    // saving an existing ID updating the row, and the `RAISE` message becomes the storage failure
    // text.
    executeRaw("CREATE TRIGGER refuse BEFORE UPDATE ON meeting WHEN NEW.title = 'Boom' "
               "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    EXPECT_EQ(meetingFailureOf([&] { repository.saveMeeting(meeting.withTitle("Boom")); }),
              MeetingFailure::storage("disk on fire"));
    // The aborted statement left the earlier row exactly as it was.
    EXPECT_EQ(repository.fetchMeeting(meeting.id()), meeting);
}

TEST_F(MeetingRepositoryTest, StoppedStreamDeliversNothingMore)
{
    Deliveries<Meeting> deliveries;
    auto subscription = observeMeetings(deliveries);
    ASSERT_TRUE(deliveries.waitForCount(1));
    // After `cancel`, the first stream must get nothing for the save below.
    subscription.cancel();
    repository.saveMeeting(makeMeeting("Unseen", 1));
    // Another stream sees the save, so it has been committed and announced.
    Deliveries<Meeting> other;
    auto otherSubscription = observeMeetings(other);
    ASSERT_TRUE(other.waitForCount(1));
    EXPECT_EQ(other.last().size(), 1u);
    // The cancelled stream still holds only its initial list.
    EXPECT_EQ(deliveries.count(), 1u);
}

TEST_F(MeetingRepositoryTest, HandlerMayEndItsOwnStream)
{
    Deliveries<Meeting> deliveries;
    LiveListSubscription subscription;
    // `mutex` is held while `subscription` is assigned, so a handler that runs on another thread
    // as soon as `observeMeetings` starts cannot call `cancel` on it before the assignment ends.
    std::mutex mutex;
    {
        std::lock_guard lock(mutex);
        subscription = repository.observeMeetings(
            [&](const std::vector<Meeting>& list) {
                deliveries.add(list);
                // Waits until the assignment is done, so `cancel` acts on the returned
                // subscription.
                std::lock_guard lock(mutex);
                subscription.cancel();
            },
            nullptr);
    }
    ASSERT_TRUE(deliveries.waitForCount(1));
    repository.saveMeeting(makeMeeting("Unseen", 1));
    Deliveries<Meeting> other;
    auto otherSubscription = observeMeetings(other);
    ASSERT_TRUE(other.waitForCount(1));
    // Only the first list reached the handler, which had ended its own stream from inside the
    // callback.
    EXPECT_EQ(deliveries.count(), 1u);
}

TEST_F(MeetingRepositoryTest, ConcurrentSavesAllLandAndTheStreamEndsOnTheFinalList)
{
    Deliveries<Meeting> deliveries;
    auto subscription = observeMeetings(deliveries);
    // 6 threads run 15 iterations each, with one meeting per iteration.
    constexpr int threads = 6;
    constexpr int perThread = 15;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                std::string title = "T";
                title += std::to_string(t);
                title += "-";
                title += std::to_string(i);
                // The start `t * 1000 + i` is distinct for every meeting, because `i` never goes
                // past 14.
                Meeting meeting = makeMeeting(title, t * 1000 + i,
                                              MeetingStatus::completed, transcriptWithSpeakers({1, 2}));
                repository.saveMeeting(meeting);
                // When `i % 3` is 0 the meeting is renamed and kept, when it is 1 the meeting is
                // deleted, and when it is 2 it is kept. For `i` from 0 to 14 that deletes 1, 4, 7,
                // 10 and 13, so 10 survive per thread.
                if (i % 3 == 0) repository.saveMeeting(meeting.withTitle(meeting.title() + " renamed"));
                if (i % 3 == 1) repository.deleteMeeting(meeting.id());
                // Reads meanwhile see whole meetings only.
                const auto read = repository.fetchMeeting(meeting.id());
                if (read) {
                    // A meeting that is found has the full transcript it was saved with.
                    EXPECT_EQ(read->transcript(), meeting.transcript());
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    const auto final = allMeetings();
    // 6 × (15 − 5) = 60 meetings remain.
    EXPECT_EQ(final.size(), static_cast<std::size_t>(threads * (perThread - 5)));
    // The stream must eventually deliver exactly the final table contents.
    ASSERT_TRUE(deliveries.waitForLast([&](const auto& list) { return list == final; }));
    // Lists come in commit order: the number of "renamed" titles only grows.
    std::size_t renamed = 0;
    for (const auto& list : deliveries.all()) {
        std::size_t count = 0;
        // Renamed meetings are never deleted and never renamed back, so a list delivered after an
        // older commit would show fewer renamed titles.
        for (const auto& meeting : list) count += meeting.title().find("renamed") != std::string::npos;
        EXPECT_GE(count, renamed);
        renamed = count;
    }
}

// Six meetings, each with a transcript, give the fetcher rows to decode and then to keep between
// fetches.
TEST_F(MeetingRepositoryTest, StreamDecodesOnlyChangedRowsAndStillMatchesAFullRead)
{
    std::vector<Meeting> meetings;
    for (int i = 0; i < 6; ++i) {
        meetings.push_back(makeMeeting(numbered("M", i), i * 10, MeetingStatus::completed,
                                       transcriptWithSpeakers({1, 2, std::nullopt})));
        repository.saveMeeting(meetings.back());
    }
    MeetingListFetcher fetcher(database->writer());
    auto fetch = [&] { return database->writer()->read([&](Connection& db) { return fetcher.fetch(db); }); };
    EXPECT_EQ(fetch(), allMeetings());
    // The first fetch decodes all six rows, and a second fetch with nothing changed decodes none.
    EXPECT_EQ(fetcher.lastDecodedCount(), 6u);
    EXPECT_EQ(fetch(), allMeetings());
    EXPECT_EQ(fetcher.lastDecodedCount(), 0u);

    struct Change {
        const char* name;
        std::function<void()> apply;
        std::size_t decoded;
    };
    // Each change gives the number of rows the next fetch should decode. A delete or an identical
    // save decodes nothing, while a moved, new or changed row decodes just that row.
    const std::vector<Change> changes = {
        {"title", [&] { repository.saveMeeting(meetings[2].withTitle("Retitled")); }, 1},
        {"start moves the row", [&] { repository.saveMeeting(meetings[0].withStartedAt(Date(1000))); }, 1},
        {"delete", [&] { repository.deleteMeeting(meetings[3].id()); }, 0},
        {"insert", [&] { repository.saveMeeting(makeMeeting("New", 55)); }, 1},
        {"same values", [&] { repository.saveMeeting(meetings[1]); }, 0},
        {"raw change of a column's storage class only",
         [&] {
             // Only the column's storage class changes here, from text to blob. The fetcher must
             // still treat the row as changed and decode it again.
             executeRaw("UPDATE meeting SET title = CAST(title AS BLOB) WHERE id = ?",
                        {meetings[4].id().rawValue.uuidString()});
         },
         1},
        {"raw change of a transcript byte",
         [&] {
             // Changes the case of one letter inside the stored transcript JSON, so the bytes
             // differ but their length stays the same.
             executeRaw("UPDATE meeting SET transcriptData = CAST(replace(CAST(transcriptData AS TEXT), '\"word\\/', "
                        "'\"Word\\/') AS BLOB) WHERE id = ?",
                        {meetings[5].id().rawValue.uuidString()});
         },
         1},
    };
    for (const auto& change : changes) {
        change.apply();
        EXPECT_EQ(fetch(), allMeetings()) << change.name;
        EXPECT_EQ(fetcher.lastDecodedCount(), change.decoded) << change.name;
    }

    // A row that stops converting fails the fetch and leaves the previous list in place.
    const auto before = fetch();
    executeRaw("UPDATE meeting SET status = 'archived' WHERE id = ?", {meetings[1].id().rawValue.uuidString()});
    // A row that no longer converts makes the fetch throw a `MeetingFailure`.
    EXPECT_THROW(fetch(), MeetingFailure);
    executeRaw("UPDATE meeting SET status = 'completed' WHERE id = ?", {meetings[1].id().rawValue.uuidString()});
    // Once the status is restored the row matches its earlier values, and the fetch returns the
    // list from before the failure.
    EXPECT_EQ(fetch(), before);
}

TEST_F(MeetingRepositoryTest, TheListReadsNoTranscriptAndKeepsEachUntilItsBytesChange)
{
    // The start times 20, 10 and 5 put Spoken, Other and Silent at indices 0, 1 and 2.
    const Meeting withTranscript = makeMeeting("Spoken", 20, MeetingStatus::completed, transcriptWithSpeakers({1, 2}));
    const Meeting other = makeMeeting("Other", 10, MeetingStatus::completed, transcriptWithSpeakers({3}));
    const Meeting silent = makeMeeting("Silent", 5);
    for (const Meeting& meeting : {withTranscript, other, silent}) repository.saveMeeting(meeting);
    MeetingListFetcher fetcher(database->writer());
    auto fetch = [&] { return database->writer()->read([&](Connection& db) { return fetcher.fetch(db); }); };
    const auto transcriptOf = [](const std::vector<Meeting>& list, std::size_t i) -> const SharedTranscript& {
        return list.at(i).sharedTranscript();
    };

    std::vector<Meeting> list = fetch();
    ASSERT_EQ(list.size(), 3u);
    // The list fetch did not read the transcript. `mayHaveValue` is true where one is stored and
    // false for Silent, which was saved without one.
    EXPECT_FALSE(transcriptOf(list, 0).isRead());
    EXPECT_TRUE(transcriptOf(list, 0).mayHaveValue());
    EXPECT_FALSE(transcriptOf(list, 2).mayHaveValue());
    // `identity` tells whether later lists hand back the same shared transcript object.
    const std::uintptr_t first = transcriptOf(list, 0).identity();

    // Another column changes, or the same transcript is written again: the transcript stays.
    repository.saveMeeting(withTranscript.withTitle("Renamed"));
    list = fetch();
    EXPECT_EQ(list[0].title(), "Renamed");
    // A change to another column keeps the same transcript object, still unread.
    EXPECT_EQ(transcriptOf(list, 0).identity(), first);
    EXPECT_FALSE(transcriptOf(list, 0).isRead());
    // Asking for the transcript reads it now, from the current bytes.
    EXPECT_EQ(list[0].transcript(), withTranscript.transcript());
    repository.saveMeeting(other.withTitle("Other renamed"));
    list = fetch();
    EXPECT_EQ(transcriptOf(list, 0).identity(), first);
    EXPECT_TRUE(transcriptOf(list, 0).isRead());  // read once, kept by the list

    // A new transcript is a new value, read from the new bytes.
    const Transcript replaced = transcriptWithSpeakers({4, 4, 5});
    repository.saveMeeting(withTranscript.withTitle("Renamed").withTranscript(replaced));
    list = fetch();
    // New transcript bytes give a new shared object.
    EXPECT_NE(transcriptOf(list, 0).identity(), first);
    EXPECT_EQ(list[0].transcript(), replaced);
    EXPECT_EQ(list, allMeetings());

    // A transcript first asked for after its meeting was deleted reads as none; damaged bytes
    // fail when read, not the list.
    MeetingListFetcher second(database->writer());
    list = database->writer()->read([&](Connection& db) { return second.fetch(db); });
    repository.deleteMeeting(other.id());
    EXPECT_FALSE(transcriptOf(list, 1).isRead());
    EXPECT_EQ(list[1].transcript(), std::nullopt);
    // Stores a single `{` as the transcript, which cannot decode. The list fetch still succeeds,
    // because transcripts are not read while the list is built.
    executeRaw("UPDATE meeting SET transcriptData = CAST('{' AS BLOB) WHERE id = ?", {withTranscript.id().rawValue.uuidString()});
    list = fetch();
    EXPECT_EQ(list.size(), 2u);
    // The documented failure of a stored transcript that cannot be read.
    try {
        (void)list[0].transcript();
        ADD_FAILURE() << "a damaged transcript was read";
    } catch (const MeetingFailure& failure) {
        // The deferred read fails with the storage kind.
        EXPECT_EQ(failure.kind(), MeetingFailure::Kind::storage) << failure.description();
    }
}

// Another process (or plain SQL) changes a transcript this list has read: once the list is fetched
// again (here because of a write of this process), it shows the transcript the database holds;
// also when this process had not written since it opened the file (an up-to-date library is
// opened without a write).
TEST_F(MeetingRepositoryTest, AReFetchedListShowsTranscriptsAnotherConnectionWrote)
{
    const Transcript replaced = transcriptWithSpeakers({7, 8, 9});
    struct Case {
        const char* name;
        std::function<void(Connection& other, const Meeting& spoken)> change;
    };
    // Each case changes Spoken's transcript through a second connection, not through the
    // repository.
    const Case cases[] = {
        {"the transcript replaced",
         [&](Connection& other, const Meeting& spoken) {
             other.execute("UPDATE meeting SET transcriptData = ? WHERE id = ?",
                           {sqlite::Argument::blob(encodeJSON(replaced)), spoken.id().rawValue.uuidString()});
         }},
        // Deleted, then saved again by another process: the same meeting, maybe the same row.
        {"the meeting deleted and saved again",
         [&](Connection& other, const Meeting& spoken) {
             // The temporary table exists only on the second connection. It lets the row be
             // deleted and inserted again with the same ID and a new transcript.
             other.execute("CREATE TEMP TABLE saved AS SELECT * FROM meeting WHERE id = ?", {spoken.id().rawValue.uuidString()});
             other.execute("DELETE FROM meeting WHERE id = ?", {spoken.id().rawValue.uuidString()});
             other.execute("UPDATE saved SET transcriptData = ?", {sqlite::Argument::blob(encodeJSON(replaced))});
             other.execute("INSERT INTO meeting SELECT * FROM saved");
             other.execute("DROP TABLE saved");
         }},
    };
    // When `openedAgain` is true, a new `AppDatabase` is opened on the same file, so the
    // repository and fetcher under test start without this process having written through them.
    for (const bool openedAgain : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (openedAgain ? ", the file opened again" : ", after this process wrote"));
        // Clears the table so that every pass starts from the same two rows.
        executeRaw("DELETE FROM meeting");
        const Meeting spoken = makeMeeting("Spoken", 20, MeetingStatus::completed, transcriptWithSpeakers({1, 2}));
        const Meeting other = makeMeeting("Other", 10);
        for (const Meeting& meeting : {spoken, other}) repository.saveMeeting(meeting);
        const std::shared_ptr<AppDatabase> opened = openedAgain ? AppDatabase::open(directory / "kestu.sqlite") : database;
        SQLiteMeetingRepository thisProcess(opened->writer());
        MeetingListFetcher fetcher(opened->writer());
        auto fetch = [&] { return opened->writer()->read([&](Connection& db) { return fetcher.fetch(db); }); };
        std::vector<Meeting> list = fetch();
        ASSERT_EQ(list.at(0).id(), spoken.id());
        // Reading now leaves the transcript kept by the list, so a stale kept value would show
        // after the refetch.
        EXPECT_EQ(list[0].transcript(), spoken.transcript());  // read, and kept by the list

        {
            // The second connection is closed at the end of this scope, before this process
            // writes.
            Connection second((directory / "kestu.sqlite").string(), Connection::Mode::readWrite, 5000);
            c.change(second, spoken);
        }
        thisProcess.saveMeeting(other.withTitle("Renamed"));
        list = fetch();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1].title(), "Renamed");
        // The refetched list shows the bytes written by the other connection, the same as a direct
        // fetch of that meeting.
        EXPECT_EQ(list[0].transcript(), replaced);
        EXPECT_EQ(list[0].transcript(), thisProcess.fetchMeeting(spoken.id())->transcript());
        // Later lists read it no more than any other kept transcript.
        thisProcess.saveMeeting(other.withTitle("Renamed again"));
        list = fetch();
        // On the following fetch the transcript is carried over as already read.
        EXPECT_TRUE(list[0].sharedTranscript().isRead());
        EXPECT_EQ(list[0].transcript(), replaced);
    }
}

TEST_F(MeetingRepositoryTest, TheFirstBadRowInListOrderFailsTheList)
{
    // Enough rows to be converted on several threads.
    std::vector<Meeting> meetings;
    for (int i = 0; i < 600; ++i) {
        meetings.push_back(makeMeeting(numbered("M", i), i, MeetingStatus::completed, transcriptWithSpeakers({1, 2})));
        repository.saveMeeting(meetings.back());
    }
    const auto idOf = [&](int i) { return meetings[i].id().rawValue.uuidString(); };
    struct Case {
        int newer;
        const char* newerChange;
        int older;
        const char* olderChange;
        const char* text;
    };
    // In each case the newer row, which comes earlier in newest-first order, and the older row are
    // given different faults. The expected text always belongs to the newer row's fault, and the
    // last case uses the adjacent rows 41 and 40.
    for (const Case& c : {Case{70, "status = 'archived'", 5, "transcriptModelID = 'x'",
                               "The database contains an invalid meeting"},
                          Case{70, "transcriptModelID = 'x'", 5, "status = 'archived'",
                               "The database contains an invalid transcript model"},
                          Case{41, "transcriptLanguageID = 'xx'", 40, "status = 'archived'",
                               "The database contains an invalid transcript language"}}) {
        executeRaw(std::string("UPDATE meeting SET ") + c.newerChange + " WHERE id = ?", {idOf(c.newer)});
        executeRaw(std::string("UPDATE meeting SET ") + c.olderChange + " WHERE id = ?", {idOf(c.older)});
        // Three fresh fetchers in a row check that the reported fault does not depend on which
        // conversion thread finishes first.
        for (int attempt = 0; attempt < 3; ++attempt) {
            MeetingListFetcher fetcher(database->writer());
            const auto failure = meetingFailureOf(
                [&] { database->writer()->read([&](Connection& db) { fetcher.fetch(db); }); });
            EXPECT_EQ(failure, MeetingFailure::storage(c.text));
        }
        Deliveries<Meeting> deliveries;
        auto subscription = observeMeetings(deliveries);
        ASSERT_TRUE(deliveries.waitForFailure());
        EXPECT_EQ(deliveries.failure(), MeetingFailure::storage(c.text));
        // Saving the original values repairs both rows before the next case.
        repository.saveMeeting(meetings[c.newer]);
        repository.saveMeeting(meetings[c.older]);
    }
    EXPECT_EQ(allMeetings().size(), meetings.size());
}

TEST_F(MeetingRepositoryTest, ListIsReadWhenHelperThreadsCannotBeStarted)
{
    // Switching to another user needs root.
    if (geteuid() != 0) GTEST_SKIP() << "taking another user's process limit needs root";
#if defined(__SANITIZE_THREAD__)
    // Its runtime ends a forked child of a threaded process that starts threads, and loses track
    // of threads that fail to start under the process limit.
    GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in a forked child";
#endif
    // 80 rows give the converter enough work to ask for helper threads.
    for (int i = 0; i < 80; ++i) repository.saveMeeting(makeMeeting(numbered("M", i), i));
    const auto expected = allMeetings();
    const std::string path = (directory / "kestu.sqlite").string();

    // Child exit codes: 0 means the list matched. `cannotLimit` and `limitNotReached` make the
    // parent skip, and `failed` covers any exception.
    enum Exit { listRead = 0, wrongList, cannotLimit, limitNotReached, failed };
    // No thread at all may start, or a few but not all the converter would like.
    for (const rlim_t limit : {rlim_t{1}, rlim_t{3}}) {
        // In a child process: a reader opened as this user, then an unprivileged user whose
        // process limit the converter's threads run into.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // `fork` only duplicates the calling thread, so the child starts with that one thread and
        // every new thread counts against the limit.
        if (child == 0) {
            int code = failed;
            try {
                Connection db(path, Connection::Mode::readOnly, 1000);
                // Runs one query while the process still has its original user.
                db.forEachRow("SELECT COUNT(*) FROM meeting", {}, [](const sqlite::Row&) {});
                const rlimit processes{limit, limit};
                // `setgid` must come before `setuid`, because once root has given up its user ID
                // it can no longer change its group. `RLIMIT_NPROC` caps how many processes and
                // threads the new user may have.
                if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &processes) != 0) {
                    _exit(cannotLimit);
                }
                // The limit is in force when `limit` more threads cannot all start.
                std::promise<void> stop;
                std::shared_future<void> stopped = stop.get_future().share();
                std::vector<std::thread> probes;
                try {
                    while (probes.size() < limit) probes.emplace_back([stopped] { stopped.wait(); });
                } catch (const std::system_error&) {
                }
                // If fewer than `limit` probes started, the cap is in effect for this process.
                const bool reached = probes.size() < limit;
                // Releases the probes and joins them, so they no longer hold slots under the limit
                // when the fetch runs.
                stop.set_value();
                for (auto& probe : probes) probe.join();
                if (!reached) _exit(limitNotReached);

                MeetingListFetcher fetcher(database->writer());
                // The fetch must still return the full list, compared with the one read before the
                // fork.
                code = fetcher.fetch(db) == expected ? listRead : wrongList;
            } catch (...) {
            }
            // `_exit` ends the child without running exit handlers or test teardown copied from
            // the parent.
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "limit " << limit << ": the reader died of signal " << WTERMSIG(status);
        // The limit could not be set or did not take effect, so the result says nothing about the
        // converter.
        if (WEXITSTATUS(status) == cannotLimit || WEXITSTATUS(status) == limitNotReached) {
            GTEST_SKIP() << "the process limit cannot be imposed here";
        }
        EXPECT_EQ(WEXITSTATUS(status), listRead) << "limit " << limit;
    }
}

}  // namespace
