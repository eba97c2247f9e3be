// The search over a library as a start finds it: the meetings listed from the database with their
// transcripts unread, each transcript's search text kept in the database beside it.
#include "kestu/Library/MeetingSearch.h"
#include "kestu/Model/JSONCoder.h"
#include "kestu/Storage/MeetingListFetcher.h"
#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/RepositoryTestSupport.h"
#include "kestu/Storage/SQLite/DatabasePool.h"
#include "kestu/Storage/TranscriptSearchStore.h"
#include "support/AnotherProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

namespace kestu {
namespace {

using namespace kestu::test;

// Unlike a single-string helper, each string becomes its own word, so a turn's text is its words
// in order.
TranscriptTurn spoken(std::optional<std::int64_t> speaker, const std::vector<std::string>& words) {
    TranscriptTurn turn{.id = UUID::random()};
    if (speaker) turn.speakerID = SpeakerID{*speaker};
    for (const auto& word : words) turn.words.push_back({.word = {.text = word}, .attributions = {}});
    return turn;
}

Meeting withTranscript(std::string title, double startedAt, Transcript transcript,
                       std::vector<SpeakerAssignment> assignments = {}) {
    return makeMeeting(std::move(title), startedAt, MeetingStatus::completed, std::move(transcript),
                       std::move(assignments));
}

// The set drops order and duplicates, so results from kept search texts and from a fresh search
// compare by membership only; entry.index points into `meetings`.
std::set<std::string> titlesFound(const std::vector<Meeting>& meetings, const std::vector<SectionedMeetingIndex>& found) {
    std::set<std::string> titles;
    for (const auto& entry : found) titles.insert(meetings[entry.index].title());
    return titles;
}

class StoredSearchTest : public RepositoryTest {
protected:
    // The fixture mixes several scripts, speaker numbers 1, 2, 3, 5 and 12, an unknown speaker,
    // and people assigned to speakers.
    void SetUp() override {
        people = {Person::create(PersonID::random(), "Ana Lima"), Person::create(PersonID::random(), "Bo Ærø")};
        Meeting board = makeMeeting("Board", 60);
        // This meeting has no transcript; its summary is its only searchable text besides the
        // title.
        board = board.withSummary(makeSummary(1'700'000'000));
        saved = {
            withTranscript("Café planning", 50, Transcript{{spoken(1, {"budget", "review"}), spoken(2, {"ok", "then"})}}),
            withTranscript("Standup", 40, Transcript{{spoken(12, {"Grüße", "aus", "Köln"}), spoken(std::nullopt, {"hm"})}},
                           {{SpeakerID{12}, people[0].id()}}),
            withTranscript("日本語の会議", 30, Transcript{{spoken(3, {"東京", "で", "会い", "ましょう"})}},
                           {{SpeakerID{3}, people[1].id()}}),
            withTranscript("회의", 20, Transcript{{spoken(5, {"다음", "주", "예산"})}}),
            // A turn that says a speaker's label is not that speaker's: Ana has no turn here.
            withTranscript("Quoting", 10, Transcript{{spoken(1, {"Speaker", "3"})}}, {{SpeakerID{3}, people[0].id()}}),
            board,
        };
        // Saving through the repository also writes each transcript's search text beside it, which
        // the later tests read back.
        for (const Meeting& meeting : saved) repository.saveMeeting(meeting);
    }

    // The meetings as a new start of the program lists them: no transcript read.
    std::vector<Meeting> listAfterStart() {
        // A fresh AppDatabase on the same file, so nothing held in memory by the fixture's
        // repository is reused.
        restarted = AppDatabase::open(directory.path() / "kestu.sqlite");
        fetcher = std::make_unique<MeetingListFetcher>(restarted->writer());
        return refetch();
    }
    std::vector<Meeting> refetch() {
        // listAfterStart must run first; it sets restarted and fetcher.
        return restarted->writer()->read([&](sqlite::Connection& db) { return fetcher->fetch(db); });
    }

    // What a search afresh of the meetings as saved finds.
    std::set<std::string> expectedTitles(const std::string& query) {
        // The reference: a search over the saved meetings with their transcripts in memory, which
        // the stored path must match.
        return titlesFound(saved, sectionedMeetingIndices(saved, people, query, Date(100), calendar));
    }

    const MeetingCalendar calendar = MeetingCalendar::withTimeZone("UTC");
    std::vector<Person> people;
    std::vector<Meeting> saved;
    std::shared_ptr<AppDatabase> restarted;
    std::unique_ptr<MeetingListFetcher> fetcher;
};

// Queries over titles, words, speaker labels, people's names, summaries and several scripts, plus
// some that should match nothing.
const char* const queries[] = {"budget", "review ok", "grusse", "KÖLN", "speaker 12", "speaker 1", "speaker 3",
                               "unknown", "ana", "lima", "ærø", "aero", "東京", "예산", "ㅎ", "we met", "ada",
                               "planning", "nothing"};

// Every transcript made undecodable (behind the database's back): what a search finds then
// comes from the kept search texts alone.
TEST_F(StoredSearchTest, TheFirstSearchAfterAStartReadsNoTranscript) {
    const std::vector<Meeting> listed = listAfterStart();
    // Without this, the overwrite below would remove the kept search texts, as happens in the test
    // of another program's write.
    executeRaw("DROP TRIGGER IF EXISTS transcriptSearchText_transcriptChanged");
    // Every transcript becomes "{", which cannot decode, so a search that read a transcript would
    // find nothing there and would differ from the expected titles.
    executeRaw("UPDATE meeting SET transcriptData = CAST('{' AS BLOB) WHERE transcriptData IS NOT NULL");

    // A fresh index with nothing folded before the first query.
    MeetingSearchIndex index;
    for (const char* query : queries) {
        const auto found = index.sectionedMeetingIndices(listed, people, query, Date(100), calendar);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(titlesFound(listed, *found), expectedTitles(query)) << "query: " << query;
    }
    for (const Meeting& meeting : listed) {
        // Only meetings that may have a transcript are checked; the searches must have read none
        // of them.
        if (meeting.sharedTranscript().mayHaveValue()) EXPECT_FALSE(meeting.sharedTranscript().isRead()) << meeting.title();
    }
}

// The same through the worker, which folds ahead at a start: it reads no transcript either.
TEST_F(StoredSearchTest, PreparingTheFirstSearchReadsNoTranscript) {
    const std::vector<Meeting> listed = listAfterStart();
    executeRaw("DROP TRIGGER IF EXISTS transcriptSearchText_transcriptChanged");
    executeRaw("UPDATE meeting SET transcriptData = CAST('{' AS BLOB) WHERE transcriptData IS NOT NULL");
    MeetingSearchIndex index;
    // Folding ahead must also work from the kept texts alone.
    index.prepare(listed, people);
    // "grusse" finds "Grüße" only after folding, and only in Standup.
    const auto found = index.sectionedMeetingIndices(listed, people, "grusse", Date(100), calendar);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(titlesFound(listed, *found), std::set<std::string>{"Standup"});
}

// Another program (or an older Kestu) that writes a transcript leaves no search text for it: the
// search reads that transcript instead, and never finds what it said before.
TEST_F(StoredSearchTest, ATranscriptWrittenByAnotherProgramIsSearchedByReadingIt) {
    listAfterStart();
    // The fourth saved meeting is the Korean one, whose words include 예산.
    const Meeting& korean = saved[3];
    const std::string id = korean.id().rawValue.uuidString();
    ASSERT_TRUE(columnText("transcriptSearchText", "searchText", id).has_value());
    // Writing transcriptData directly, bypassing the repository, removes the kept text; the next
    // line checks that it is gone.
    executeRaw("UPDATE meeting SET transcriptData = ? WHERE id = ?",
               {sqlite::Argument::blob(encodeJSON(Transcript{{spoken(5, {"Sonderbudget"})}})), id});
    EXPECT_EQ(columnText("transcriptSearchText", "searchText", id), std::nullopt);

    // Listed again, so the meeting carries the new transcript.
    const std::vector<Meeting> listed = refetch();
    MeetingSearchIndex index;
    for (const auto& [query, titles] : std::vector<std::pair<const char*, std::set<std::string>>>{
             {"예산", {}}, {"sonderbudget", {"회의"}}, {"budget", {"Café planning", "회의"}}}) {
        const auto found = index.sectionedMeetingIndices(listed, people, query, Date(100), calendar);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(titlesFound(listed, *found), titles) << "query: " << query;
    }
}

// What the repository writes keeps the kept search text equal to its transcript's.
TEST_F(StoredSearchTest, EveryWriteOfATranscriptWritesItsSearchText) {
    // After each write, the stored text must equal transcriptSearchText of the transcript the
    // meeting now has, or be absent when it has none.
    const Meeting& cafe = saved[0];
    const std::string id = cafe.id().rawValue.uuidString();
    const auto stored = [&] { return columnText("transcriptSearchText", "searchText", id); };
    const Person ana = repository.addPerson("Ana Lima");
    // The second turn has no speaker, so assigning a person to it changes that turn's label in the
    // text.
    const Transcript withUnknownTurn{{spoken(1, {"budget"}), spoken(std::nullopt, {"later"})}};
    struct Step {
        const char* name;
        std::function<void()> write;
        std::function<std::optional<Transcript>()> transcript;
    };
    // The assignment step fetches the meeting again because the repository rewrites the
    // transcript; removal and deletion leave no row behind.
    const std::vector<Step> steps = {
        {"saved", [] {}, [&] { return cafe.transcript(); }},
        {"renamed", [&] { repository.saveMeeting(cafe.withTitle("Renamed")); }, [&] { return cafe.transcript(); }},
        {"new transcript", [&] { repository.saveMeeting(cafe.withTranscript(withUnknownTurn)); },
         [&] { return std::optional(withUnknownTurn); }},
        {"a person for the unknown turn",
         [&] { repository.assignPersonToUnknownTurn(cafe.id(), withUnknownTurn.turns[1].id, ana.id()); },
         [&] { return repository.fetchMeeting(cafe.id())->transcript(); }},
        {"transcript removed", [&] { repository.saveMeeting(cafe.withTranscript(std::nullopt)); },
         [] { return std::optional<Transcript>(); }},
        {"transcript again", [&] { repository.saveMeeting(cafe); }, [&] { return cafe.transcript(); }},
        {"deleted", [&] { repository.deleteMeeting(cafe.id()); }, [] { return std::optional<Transcript>(); }},
    };
    for (const Step& step : steps) {
        step.write();
        const auto transcript = step.transcript();
        EXPECT_EQ(stored(), transcript ? std::optional(transcriptSearchText(*transcript)) : std::nullopt) << step.name;
    }
}

TEST(TranscriptSearchTextTest, LabelsAndTextsAreSeparateAndALabelIsNotASaying) {
    // A turn whose words say "Speaker 3" is spoken by speaker 1.
    const Transcript transcript{{spoken(1, {"Speaker", "3"}), spoken(std::nullopt, {"Äh"}), spoken(1, {"ok"})}};
    const std::string text = transcriptSearchText(transcript);
    // Separator bytes keep each label apart from its words. As a result "speaker 3" is found as a
    // saying but does not count as speaker 3, and no match spans a label and its words, as
    // "3unknown" would.
    EXPECT_EQ(text, "\xFFspeaker 1\xFEspeaker 3\xFFunknown speaker\xFE" "ah\xFFok\xFF");
    EXPECT_TRUE(searchTextHasSpeaker(text, SpeakerID{1}));
    EXPECT_FALSE(searchTextHasSpeaker(text, SpeakerID{3}));
    EXPECT_TRUE(searchTextContains(text, "speaker 3"));
    EXPECT_FALSE(searchTextContains(text, "3unknown"));
}

// A library made before the search texts were kept gets them once, when it is first opened.
TEST(StoredSearchMigrationTest, AnOlderLibraryGetsTheSearchTextsOfItsTranscriptsOnce) {
    TemporaryDirectory directory;
    const auto url = directory.path() / "kestu.sqlite";
    const Transcript english{{spoken(1, {"Budget", "review"}), spoken(2, {"ok"})}};
    const Transcript accented{{spoken(std::nullopt, {"Grüße", "aus", "Köln"})}};
    const std::vector<Meeting> meetings = {
        withTranscript("English", 10, english),
        withTranscript("Accented", 20, accented),
        withTranscript("Undecodable", 30, english),
        makeMeeting("None", 40),
    };
    // Writes the library in the schema before search texts existed; the callback gives one record
    // an undecodable transcript.
    writeOlderLibrary(url, meetings, [](const Meeting& meeting, MeetingRecord& record) {
        if (meeting.title() == "Undecodable") record.transcriptData = "{";
    });
    // The join lists only meetings that have a search-text row, keyed by title.
    const auto searchTexts = [&](AppDatabase& database) {
        return database.writer()->read([](sqlite::Connection& db) {
            std::map<std::string, std::string> texts;
            db.forEachRow("SELECT title, searchText FROM transcriptSearchText JOIN meeting USING (id)", {},
                          [&](const sqlite::Row& row) { texts[row.text("title")] = std::string(row.bytesAt(1)); });
            return texts;
        });
    };
    // Only the two decodable transcripts get a row; Undecodable and the meeting without a
    // transcript get none.
    const std::map<std::string, std::string> expected = {{"English", transcriptSearchText(english)},
                                                         {"Accented", transcriptSearchText(accented)}};
    {
        auto database = AppDatabase::open(url);
        EXPECT_EQ(searchTexts(*database), expected);
        EXPECT_EQ(sqlite::Migrator::appliedIdentifiers(*database->writer()).back(), "addTranscriptSearchText");
        // The undecodable transcript is searched by reading it, which finds nothing in it.
        MeetingListFetcher fetcher(database->writer());
        const std::vector<Meeting> listed =
            database->writer()->read([&](sqlite::Connection& db) { return fetcher.fetch(db); });
        MeetingSearchIndex index;
        // Undecodable holds "review" too, but it cannot be read, so only English is found.
        const auto found =
            index.sectionedMeetingIndices(listed, {}, "review", Date(100), MeetingCalendar::withTimeZone("UTC"));
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(titlesFound(listed, *found), std::set<std::string>{"English"});
    }
    // A second open leaves the texts as they were.
    auto again = AppDatabase::open(url);
    EXPECT_EQ(searchTexts(*again), expected);
}

// An older library tells how far its fill is: none of all first, then batch by batch up to all.
// One with nothing to fill, or already filled, tells nothing.
TEST(StoredSearchMigrationTest, TheFillTellsHowFarItIs) {
    TemporaryDirectory directory;
    const auto url = directory.path() / "kestu.sqlite";
    // The one meeting without a transcript is not counted, so the total is 70.
    std::vector<Meeting> meetings = meetingsWithTranscripts(70);
    meetings.push_back(makeMeeting("Without a transcript", 10));
    writeOlderLibrary(url, meetings);
    using Report = std::pair<std::size_t, std::size_t>;  // done, total
    std::vector<Report> reports;
    const SearchTextFillProgress record = [&](std::size_t done, std::size_t total) { reports.emplace_back(done, total); };

    AppDatabase::open(url, record);
    // At least a first report, one between, and a last one.
    ASSERT_GE(reports.size(), 3u) << "the fill told its progress between its first and its last batch";
    EXPECT_EQ(reports.front(), Report(0, 70));
    EXPECT_EQ(reports.back(), Report(70, 70));
    // Totals stay fixed and done grows strictly, so no batch is reported twice.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, 70u);
        EXPECT_GT(reports[i].first, reports[i - 1].first) << "report " << i;
    }

    // A library already filled and a brand-new file both open without any report.
    for (const auto& [name, library] :
         {std::pair("already filled", url), std::pair("new", directory.path() / "new.sqlite")}) {
        reports.clear();
        AppDatabase::open(library, record);
        EXPECT_TRUE(reports.empty()) << name;
    }
}

// Links the two tests: the variable names the library the child process opens.
constexpr const char* killedFillVariable = "KESTU_TEST_KILLED_FILL_LIBRARY";

// Opens the older library named by the variable and is killed once the fill has written a batch.
TEST(StoredSearchMigrationInAnotherProcess, IsKilledDuringTheFill) {
    const char* library = std::getenv(killedFillVariable);
    // Without the variable this test skips, so an ordinary run of the suite does nothing here.
    if (!library) GTEST_SKIP() << "run by StoredSearchMigrationTest.AFillKilledMidwayLosesNothingAndRunsAgain";
    AppDatabase::open(library, [](std::size_t done, std::size_t) {
        // The first report with done above zero comes after a batch is written; SIGKILL ends the
        // process at once, with no cleanup.
        if (done > 0) std::raise(SIGKILL);
    });
    ADD_FAILURE() << "the fill ended without telling a batch";
}

// A start killed in the middle of the fill leaves the library as it was, and the next start fills it.
TEST(StoredSearchMigrationTest, AFillKilledMidwayLosesNothingAndRunsAgain) {
    TemporaryDirectory directory;
    const auto url = directory.path() / "kestu.sqlite";
    const std::vector<Meeting> meetings = meetingsWithTranscripts(70);
    writeOlderLibrary(url, meetings);
    // What the file holds, read without migrating it.
    const auto contents = [&] {
        auto pool = sqlite::DatabasePool::open(url.string());
        return pool->read([](sqlite::Connection& db) {
            std::string text;
            db.forEachRow("SELECT type, name FROM sqlite_master ORDER BY name", {},
                          [&](const sqlite::Row& row) { text += row.text("type") + " " + row.text("name") + "\n"; });
            db.forEachRow("SELECT id, title, transcriptData FROM meeting ORDER BY id", {}, [&](const sqlite::Row& row) {
                text += std::string(row.bytesAt(0)) + " " + std::string(row.bytesAt(1)) + " " +
                        std::string(row.bytesAt(2)) + "\n";
            });
            db.forEachRow("SELECT identifier FROM kestu_migrations ORDER BY rowid", {},
                          [&](const sqlite::Row& row) { text += row.text("identifier") + "\n"; });
            return text;
        });
    };
    const std::string before = contents();

    // Runs the killing test in a child process with the variable set, logging to the directory.
    const auto outcome = kestu::testing::runTestInAnotherProcess(
        "StoredSearchMigrationInAnotherProcess.IsKilledDuringTheFill",
        {std::string(killedFillVariable) + "=" + url.string()}, directory.path() / "killed.log");
    // A process ended by a signal exits with 128 plus the signal's number.
    ASSERT_EQ(outcome.status, 128 + SIGKILL) << outcome.output;
    // Nothing the killed fill wrote, including its migration identifier, remains in the file.
    EXPECT_EQ(contents(), before);

    const auto database = AppDatabase::open(url);
    const std::size_t filled = database->writer()->read([](sqlite::Connection& db) {
        std::size_t count = 0;
        db.forEachRow("SELECT id FROM transcriptSearchText", {}, [&](const sqlite::Row&) { ++count; });
        return count;
    });
    // The next open fills every transcript: one row per meeting.
    EXPECT_EQ(filled, meetings.size());
}

}  // namespace
}  // namespace kestu
