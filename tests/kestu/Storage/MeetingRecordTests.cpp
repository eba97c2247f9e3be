/*
 * Tests of MeetingRecord, the row form of a Meeting, against the meeting table of the database
 * that RepositoryTest sets up. insertRow writes a raw row from valid defaults plus overrides,
 * without going through the repository, so a test can store values a Meeting would never produce.
 * recordOf reads that row back through MeetingRecord::fromRow. Tests then call toMeeting and check
 * the value or the failure, or go the other way through fromMeeting and saveMeeting and compare
 * the stored text.
 */
#include "kestu/Model/JSONCoder.h"
#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/RepositoryTestSupport.h"

#include <cmath>
#include <limits>

using namespace kestu;
using namespace kestu::test;
using sqlite::Connection;
using sqlite::Row;

namespace {

/// A column value of a raw row, owned (arguments only reference their bytes).
struct Cell {
    // The constructors are implicit, so brace lists of name and value pairs can mix text and
    // doubles.
    Cell(const char* text) : text(text) {}
    Cell(std::string text) : text(std::move(text)) {}
    Cell(double real) : isReal(true), real(real) {}
    // Holds the same bytes as text but binds them as a BLOB, as the JSON columns are stored.
    static Cell blob(std::string bytes)
    {
        Cell cell(std::move(bytes));
        cell.isBlob = true;
        return cell;
    }
    // A real is bound as a number; otherwise the text is bound as a blob or as text, depending on
    // isBlob.
    sqlite::Argument argument() const
    {
        if (isReal) return real;
        return isBlob ? sqlite::Argument::blob(text) : sqlite::Argument(text);
    }

    std::string text;
    bool isReal = false;
    bool isBlob = false;
    double real = 0;
};
using Cells = std::vector<std::pair<std::string, Cell>>;

class MeetingRecordTest : public RepositoryTest {
protected:
    /// A valid row of our own, with the columns a test changes, written as raw SQL.
    std::string insertRow(const Cells& overrides = {})
    {
        // The counter is static and so shared by every test in the process, giving each row a
        // distinct title.
        static int counter = 0;
        // The defaults make a valid row; an override replaces a listed column by name or is
        // appended, e.g. {"status", "Completed"} replaces status while {"transcriptModelID", ...}
        // adds a column.
        Cells columns = {
            {"id", UUID::random().uuidString()},
            {"title", "Row " + std::to_string(++counter)},
            {"startedAt", 1000.0},
            {"duration", 12.0},
            {"status", "completed"},
            {"transcriptionModelID", "whisperSmall"},
            {"transcriptionLanguageID", "de"},
        };
        for (const auto& [name, value] : overrides) {
            auto existing = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.first == name; });
            if (existing != columns.end()) {
                existing->second = value;
            } else {
                columns.emplace_back(name, value);
            }
        }
        std::string names, marks;
        sqlite::Arguments arguments;
        for (const auto& [name, value] : columns) {
            // Builds "id, title, ..." and the matching "?, ?, ..." in the same order as the
            // arguments.
            names += (names.empty() ? "" : ", ") + name;
            marks += marks.empty() ? "?" : ", ?";
            arguments.push_back(value.argument());
        }
        executeRaw("INSERT INTO meeting (" + names + ") VALUES (" + marks + ")", arguments);
        // The id is always the first column, overridden or not, e.g. "not-a-uuid".
        return columns.front().second.text;
    }

    // The record is dereferenced unconditionally, so the id must name an existing row.
    MeetingRecord recordOf(const std::string& id)
    {
        return database->writer()->read([&](Connection& db) {
            std::optional<MeetingRecord> record;
            db.forEachRow("SELECT * FROM meeting WHERE id = ?", {id},
                          [&](const Row& row) { record = MeetingRecord::fromRow(row); });
            return *record;
        });
    }
};

TEST_F(MeetingRecordTest, MeetingRoundTripsThroughItsRow)
{
    // Turns by speakers 1 and 2 and one with no speaker; only speaker 2 is assigned to a person.
    Meeting::Fields fields = makeMeeting("Board meeting", 1'700'000'000.25, MeetingStatus::completed,
                                         transcriptWithSpeakers({1, 2, std::nullopt}),
                                         {{SpeakerID{2}, PersonID::random()}})
                                 .fields();
    fields.summary = makeSummary(1'700'000'100);
    fields.failureMessage = "Nothing failed";
    fields.transcriptModelID = TranscriptionModelID::whisperLargeV3;
    fields.transcriptLanguageID = TranscriptionLanguageID("fr");
    fields.summaryModelSelection = AIModelSelection{AIProviderID("ollama"), AIModelID("llama3:8b")};
    const Meeting meeting(fields);

    repository.saveMeeting(meeting);
    const auto record = recordOf(meeting.id().rawValue.uuidString());
    // fromMeeting must produce exactly what saveMeeting stored; the .25 of startedAt survives.
    EXPECT_EQ(record, MeetingRecord::fromMeeting(meeting));
    EXPECT_EQ(record.startedAt, 1'700'000'000.25);
    EXPECT_EQ(record.summaryProviderID, "ollama");
    EXPECT_EQ(record.summaryModelID, "llama3:8b");
    EXPECT_EQ(record.toMeeting(), meeting);
    EXPECT_EQ(repository.fetchMeeting(meeting.id()), meeting);
}

TEST_F(MeetingRecordTest, AssignmentsAreStoredSortedAndNullReadsAsNone)
{
    const PersonID p = PersonID{*UUID::parse("00000000-0000-0000-0000-00000000000A")};
    const PersonID q = PersonID{*UUID::parse("00000000-0000-0000-0000-00000000000B")};
    Meeting::Fields fields = makeMeeting("A", 1).fields();
    const Meeting none(fields);
    // No assignments encode as "[]", not as NULL.
    EXPECT_EQ(MeetingRecord::fromMeeting(none).speakerAssignmentsData, "[]");

    // Given as speaker 3 and then 1, the assignments are expected stored sorted by speakerID, with
    // keys in alphabetical order.
    fields.speakerAssignments = {{SpeakerID{3}, p}, {SpeakerID{1}, q}};
    EXPECT_EQ(MeetingRecord::fromMeeting(Meeting(fields)).speakerAssignmentsData,
              "[{\"personID\":{\"rawValue\":\"00000000-0000-0000-0000-00000000000B\"},\"speakerID\":1},"
              "{\"personID\":{\"rawValue\":\"00000000-0000-0000-0000-00000000000A\"},\"speakerID\":3}]");

    const auto id = insertRow();
    // A raw row without the column holds NULL, which reads as nullopt and as no assignments.
    EXPECT_EQ(recordOf(id).speakerAssignmentsData, std::nullopt);
    EXPECT_TRUE(recordOf(id).toMeeting().speakerAssignments().empty());
}

TEST_F(MeetingRecordTest, RowChecksFailWithTheirTextsInOrder)
{
    const std::string twoForSpeaker2 = "[{\"personID\":{\"rawValue\":\"00000000-0000-0000-0000-00000000000A\"},"
                                       "\"speakerID\":2},{\"personID\":{\"rawValue\":"
                                       "\"00000000-0000-0000-0000-00000000000A\"},\"speakerID\":2}]";
    struct Case {
        const char* name;
        Cells row;
        const char* text;
    };
    // Each case changes one or two columns of a valid row; in the last two, several values are
    // wrong and only the first check's text is reported.
    const std::vector<Case> cases = {
        {"id not a UUID", {{"id", "not-a-uuid"}}, "The database contains an invalid meeting"},
        {"status with a capital", {{"status", "Completed"}}, "The database contains an invalid meeting"},
        {"unknown model", {{"transcriptionModelID", "parakeetTDTv4"}}, "The database contains an invalid meeting"},
        {"unknown language", {{"transcriptionLanguageID", "xx"}}, "The database contains an invalid meeting"},
        {"unknown transcript model", {{"transcriptModelID", "whisperHuge"}},
         "The database contains an invalid transcript model"},
        {"unknown transcript language", {{"transcriptLanguageID", "xx"}},
         "The database contains an invalid transcript language"},
        {"duplicate speakers", {{"speakerAssignmentsData", Cell::blob(twoForSpeaker2)}},
         "The database contains duplicate speaker assignments"},
        {"first check wins", {{"status", "archived"}, {"transcriptModelID", "whisperHuge"}},
         "The database contains an invalid meeting"},
        {"language before transcript model",
         {{"transcriptionLanguageID", "xx"}, {"transcriptModelID", "whisperHuge"}},
         "The database contains an invalid meeting"},
    };
    for (const auto& c : cases) {
        const auto id = insertRow(c.row);
        // The failure must be a storage failure whose description puts "The meeting could not be
        // saved." before the check's text.
        const auto failure = meetingFailureOf([&] { recordOf(id).toMeeting(); });
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(*failure, MeetingFailure::storage(c.text)) << c.name;
        EXPECT_EQ(failure->description(), std::string("The meeting could not be saved. ") + c.text) << c.name;
    }

    // A selection with only one half, which the table's CHECK never admits, as a record.
    MeetingRecord record = MeetingRecord::fromMeeting(makeMeeting("Half", 1));
    record.summaryProviderID = "ollama";
    EXPECT_EQ(meetingFailureOf([&] { record.toMeeting(); }),
              MeetingFailure::storage("The database contains an invalid model selection"));
}

TEST_F(MeetingRecordTest, JSONColumnsThatDoNotDecodeFailWithTheDecodersError)
{
    struct Case {
        const char* name;
        const char* column;
        const char* json;
    };
    // Each case stores malformed JSON as a blob; the decoder's JSONDecodingError is expected to
    // reach the caller rather than a MeetingFailure.
    for (const Case& c : {Case{"not JSON", "transcriptData", "{"},
                          Case{"turn without words", "transcriptData",
                               R"({"turns":[{"id":"00000000-0000-0000-0000-000000000001","startTime":0,"endTime":1}]})"},
                          Case{"speaker as a string", "speakerAssignmentsData",
                               R"([{"personID":{"rawValue":"00000000-0000-0000-0000-00000000000A"},"speakerID":"2"}])"},
                          Case{"bad date", "summaryData",
                               R"({"actionItems":[],"decisions":[],"generatedAt":"yesterday","keyPoints":[],"modelID":"m","overview":"o","providerID":"p"})"}}) {
        const auto id = insertRow({{c.column, Cell::blob(c.json)}});
        EXPECT_THROW(recordOf(id).toMeeting(), JSONDecodingError) << c.name;
    }
}

TEST_F(MeetingRecordTest, ChosenLanguageFallsBackToWhatTheModelAccepts)
{
    struct Case {
        const char* model;
        const char* stored;
        const char* read;
    };
    // A stored language the model does not accept is replaced on reading, e.g. parakeetTDT110M
    // with "de" reads "en"; an accepted one, like whisperSmall with "de", is kept.
    for (const Case& c : {Case{"parakeetTDT110M", "de", "en"}, Case{"parakeetTDTJapanese", "automatic", "ja"},
                          Case{"whisperSmall", "de", "de"}, Case{"parakeetTDTv3", "yue", "automatic"},
                          Case{"whisperLargeV3", "automatic", "automatic"}}) {
        const auto id = insertRow({{"transcriptionModelID", c.model}, {"transcriptionLanguageID", c.stored}});
        const Meeting meeting = recordOf(id).toMeeting();
        EXPECT_EQ(meeting.transcriptionLanguageID().rawValue, c.read) << c.model << " " << c.stored;
        // What is read is what the next save writes back.
        repository.saveMeeting(meeting);
        EXPECT_EQ(columnText("meeting", "transcriptionLanguageID", id), c.read);
    }

    // The transcript's own language is never replaced.
    const auto id = insertRow({{"transcriptModelID", "parakeetTDT110M"}, {"transcriptLanguageID", "automatic"}});
    const Meeting meeting = recordOf(id).toMeeting();
    EXPECT_EQ(meeting.transcriptModelID(), TranscriptionModelID::parakeetTDT110M);
    EXPECT_EQ(meeting.transcriptLanguageID(), TranscriptionLanguageID("automatic"));
}

TEST_F(MeetingRecordTest, LowerCaseIdReadsAndIsWrittenInUpperCase)
{
    // The lower-case id is stored raw, without going through UUID.
    const auto id = insertRow({{"id", "abcdef01-2345-6789-abcd-ef0123456789"}});
    const Meeting meeting = recordOf(id).toMeeting();
    EXPECT_EQ(meeting.id().rawValue.uuidString(), "ABCDEF01-2345-6789-ABCD-EF0123456789");
    EXPECT_EQ(MeetingRecord::fromMeeting(meeting).id, "ABCDEF01-2345-6789-ABCD-EF0123456789");
}

TEST_F(MeetingRecordTest, SummaryDateKeepsWholeSecondsOnly)
{
    // 2026-03-01T09:30:00.750Z
    const double generated = 1772357400.75;
    // The .75 fraction is dropped: the JSON holds whole seconds and reads back as 1772357400.
    Meeting::Fields fields = makeMeeting("Summary", 5).fields();
    fields.summary = makeSummary(generated);
    repository.saveMeeting(Meeting(fields));
    const auto stored = columnText("meeting", "summaryData", fields.id.rawValue.uuidString());
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find("\"generatedAt\":\"2026-03-01T09:30:00Z\""), std::string::npos) << *stored;
    const auto read = repository.fetchMeeting(fields.id);
    ASSERT_TRUE(read && read->summary());
    EXPECT_EQ(read->summary()->generatedAt, Date(1772357400));
}

TEST_F(MeetingRecordTest, RequiredColumnsMustHoldValues)
{
    database->writer()->read([](Connection& db) {
        int rows = 0;
        // A row whose title is NULL and which lacks most columns cannot become a record.
        db.forEachRow("SELECT 'X' AS id, NULL AS title, 1.0 AS startedAt", {}, [&](const Row& row) {
            ++rows;
            EXPECT_THROW(MeetingRecord::fromRow(row), sqlite::RowDecodingError);
        });
        EXPECT_EQ(rows, 1);
    });
}

TEST_F(MeetingRecordTest, NonFiniteNumbersAreNotSaved)
{
    Transcript transcript = transcriptWithSpeakers({1});
    // An infinite end time cannot be encoded as JSON; fromMeeting throws, and saveMeeting reports
    // it as a storage failure and stores no row.
    transcript.turns[0].endTime = std::numeric_limits<double>::infinity();
    const Meeting meeting = makeMeeting("Infinite", 1, MeetingStatus::completed, transcript);
    EXPECT_THROW(MeetingRecord::fromMeeting(meeting), JSONEncodingError);
    const auto failure = meetingFailureOf([&] { repository.saveMeeting(meeting); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), MeetingFailure::Kind::storage);
    EXPECT_TRUE(allMeetings().empty());
}

}  // namespace
