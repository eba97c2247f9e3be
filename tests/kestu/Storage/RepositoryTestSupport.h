/*
 * Shared helpers for the repository tests. Builders make transcripts, meetings, summaries and
 * libraries written with an older schema. A lock-guarded collector gathers live-list deliveries. A
 * gtest fixture opens an AppDatabase in a temporary directory and builds a SQLiteMeetingRepository
 * on its writer pool. Tests write through the repository or through executeRaw, and read back
 * through the repository, columnText or allMeetings. Observations push lists into Deliveries from
 * other threads while the test thread waits on them. failureOf and its two wrappers turn an
 * expected exception into a value that can be compared.
 */
#pragma once

#include "kestu/Model/PersonFailure.h"
#include "kestu/Storage/AppDatabase.h"
#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/SQLite/Connection.h"
#include "kestu/Storage/SQLite/DatabasePool.h"
#include "kestu/Storage/SQLiteMeetingRepository.h"
#include "kestu/Storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestu::test {

/// A transcript with one turn per entry: the turn's speaker (or none) and one word.
inline Transcript transcriptWithSpeakers(const std::vector<std::optional<std::int64_t>>& speakers)
{
    // Each turn starts 2 s after the previous one and lasts 1.5 s, so turn i spans 2i to 2i + 1.5
    // and turns never overlap. The word text embeds the start time through std::to_string, for
    // example "word/2.000000", which keeps every word distinct.
    Transcript transcript;
    double time = 0;
    for (const auto& speaker : speakers) {
        TranscriptTurn turn;
        turn.id = UUID::random();
        if (speaker) turn.speakerID = SpeakerID{*speaker};
        turn.startTime = time;
        turn.endTime = time + 1.5;
        AttributedWord word;
        word.word = TimedWord{"word/" + std::to_string(time), time, time + 1.25};
        // A turn without a speaker still gets its word, just with no attribution.
        if (speaker) word.attributions.push_back({SpeakerID{*speaker}, 1.25});
        turn.words.push_back(word);
        transcript.turns.push_back(turn);
        time += 2;
    }
    return transcript;
}

inline Meeting makeMeeting(std::string title, double startedAt, MeetingStatus status = MeetingStatus::completed,
                           std::optional<Transcript> transcript = std::nullopt,
                           std::vector<SpeakerAssignment> assignments = {})
{
    // Every meeting lasts 60 s from startedAt. Callers pass distinct startedAt values to control
    // the order of meeting lists.
    Meeting::Fields fields;
    fields.id = MeetingID::random();
    fields.title = std::move(title);
    fields.startedAt = Date(startedAt);
    fields.endedAt = Date(startedAt + 60);
    fields.duration = 60;
    fields.status = status;
    fields.recordingAssetName = "recording.m4a";
    fields.transcript = std::move(transcript);
    fields.transcriptionModelID = TranscriptionModelID::whisperSmall;
    fields.transcriptionLanguageID = TranscriptionLanguageID("de");
    fields.speakerAssignments = std::move(assignments);
    return Meeting(std::move(fields));
}

/// Writes `meetings` into a new library at `url` as a Kestu did before the search texts were
/// kept: its migrations up to "addPeopleAndSpeakerAssignments", no search text. `change` may alter
/// a meeting's record before it is saved (a transcript that does not decode, say).
inline void writeOlderLibrary(const std::filesystem::path& url, const std::vector<Meeting>& meetings,
                              const std::function<void(const Meeting&, MeetingRecord&)>& change = {})
{
    // Migrates only up to the named migration, so later migrations are still pending when the
    // library is next opened. The search text is cleared before change runs, so change can still
    // set one.
    auto pool = sqlite::DatabasePool::open(url.string());
    AppDatabase::migrator().migrate(*pool, "addPeopleAndSpeakerAssignments");
    pool->write([&](sqlite::Connection& db) {
        for (const Meeting& meeting : meetings) {
            MeetingRecord record = MeetingRecord::fromMeeting(meeting);
            record.transcriptSearchText.reset();
            if (change) change(meeting, record);
            record.save(db);
        }
    });
}

/// `count` meetings with a transcript of a few words each.
inline std::vector<Meeting> meetingsWithTranscripts(int count)
{
    std::vector<Meeting> meetings;
    for (int i = 0; i < count; ++i) {
        // Start times 1000 + i give each meeting a distinct, increasing start.
        meetings.push_back(makeMeeting("Meeting " + std::to_string(i), 1000 + i, MeetingStatus::completed,
                                       transcriptWithSpeakers({1, 2, std::nullopt})));
    }
    return meetings;
}

inline DiscussionSummary makeSummary(double generatedAt)
{
    DiscussionSummary summary;
    summary.overview = "We met.";
    summary.keyPoints = {"one", "two/three"};
    summary.decisions = {"ship it"};
    summary.actionItems = {DiscussionActionItem{UUID::random(), "Write notes", "Ada", std::nullopt}};
    summary.generatedAt = Date(generatedAt);
    summary.providerID = "ollama";
    summary.modelID = "llama3:8b";
    return summary;
}

/// Collects what a live list delivers, for waiting on it from the test thread.
template <class T>
class Deliveries {
public:
    // Lists arrive on observation threads. Changes go through waiter_.update and reads through
    // withLock, so both threads use the waiter's lock around lists_ and failure_.
    void add(const std::vector<T>& list) { waiter_.update([&] { lists_.push_back(list); }); }
    void fail(const MeetingFailure& failure) { waiter_.update([&] { failure_ = failure; }); }

    std::size_t count() { return waiter_.withLock([&] { return lists_.size(); }); }
    // Calling back() on an empty vector is undefined, so this may only be called after a wait has
    // seen at least one delivery.
    std::vector<T> last() { return waiter_.withLock([&] { return lists_.back(); }); }
    std::vector<std::vector<T>> all() { return waiter_.withLock([&] { return lists_; }); }
    std::optional<MeetingFailure> failure() { return waiter_.withLock([&] { return failure_; }); }

    /// Waits until `n` lists have arrived.
    bool waitForCount(std::size_t n)
    {
        return waiter_.waitFor([&] { return lists_.size() >= n; });
    }
    /// Waits until the newest list satisfies `condition`.
    template <class P>
    bool waitForLast(P&& condition)
    {
        // Looks at the newest list only, so this passes as soon as a matching list is the newest,
        // however many came before it.
        return waiter_.waitFor([&] { return !lists_.empty() && condition(lists_.back()); });
    }
    bool waitForFailure()
    {
        return waiter_.waitFor([&] { return failure_.has_value(); });
    }

private:
    Waiter waiter_;
    std::vector<std::vector<T>> lists_;
    std::optional<MeetingFailure> failure_;
};

class RepositoryTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order: directory, then database, then repository.
    // That is the order these initialisers depend on.
    RepositoryTest() : database(AppDatabase::open(directory / "kestu.sqlite")), repository(database->writer()) {}

    /// Runs raw SQL as another program would.
    void executeRaw(const std::string& sql, const sqlite::Arguments& arguments = {})
    {
        // Goes through the same writer pool as the repository's writes, so it is ordered with them
        // and observers see its commits.
        database->writer()->write([&](sqlite::Connection& db) { db.execute(sql, arguments); });
    }

    std::optional<std::string> columnText(const std::string& table, const std::string& column, const std::string& id)
    {
        // Reads the value as a blob, so text and blob columns both compare as bytes. The result is
        // nullopt when the row is missing and also when the column is NULL.
        return database->writer()->read([&](sqlite::Connection& db) {
            std::optional<std::string> value;
            db.forEachRow("SELECT " + column + " AS value FROM " + table + " WHERE id = ?", {id},
                          [&](const sqlite::Row& row) { value = row.optionalBlob("value"); });
            return value;
        });
    }

    std::vector<Meeting> allMeetings()
    {
        return database->writer()->read(
            [](sqlite::Connection& db) { return SQLiteMeetingRepository::fetchAllMeetingsInDatabase(db); });
    }

    LiveListSubscription observeMeetings(Deliveries<Meeting>& deliveries)
    {
        // The callbacks hold deliveries by reference, so deliveries must outlive the subscription
        // this returns.
        return repository.observeMeetings([&](const std::vector<Meeting>& list) { deliveries.add(list); },
                                          [&](const MeetingFailure& failure) { deliveries.fail(failure); });
    }
    LiveListSubscription observePeople(Deliveries<Person>& deliveries)
    {
        return repository.observePeople([&](const std::vector<Person>& list) { deliveries.add(list); },
                                        [&](const MeetingFailure& failure) { deliveries.fail(failure); });
    }

    TemporaryDirectory directory;
    std::shared_ptr<AppDatabase> database;
    SQLiteMeetingRepository repository;
};

/// "M" and 3 make "M3".
inline std::string numbered(const char* prefix, int number)
{
    std::string text(prefix);
    text.append(std::to_string(number));
    return text;
}

inline std::vector<std::string> titlesOf(const std::vector<Meeting>& meetings)
{
    std::vector<std::string> titles;
    for (const auto& meeting : meetings) titles.push_back(meeting.title());
    return titles;
}

inline std::vector<std::string> namesOf(const std::vector<Person>& people)
{
    std::vector<std::string> names;
    for (const auto& person : people) names.push_back(person.fullName());
    return names;
}

/// Runs `body` and returns the failure of type E it throws (failing the test when it throws
/// none, or something else).
template <class E, class F>
std::optional<E> failureOf(F&& body)
{
    // E is caught before std::exception, so an E derived from std::exception is returned. Any
    // other std::exception is recorded as a test failure. An exception not derived from
    // std::exception propagates out of the test.
    try {
        body();
    } catch (const E& failure) {
        return failure;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected another failure than: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "expected a failure";
    return std::nullopt;
}

template <class F>
std::optional<MeetingFailure> meetingFailureOf(F&& body)
{
    return failureOf<MeetingFailure>(std::forward<F>(body));
}

template <class F>
std::optional<PersonFailure> personFailureOf(F&& body)
{
    return failureOf<PersonFailure>(std::forward<F>(body));
}

}  // namespace kestu::test
