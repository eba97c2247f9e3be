#include "kestu/Storage/AppDatabase.h"
#include "kestu/Storage/SQLite/DatabasePool.h"
#include "kestu/Storage/StorageTestSupport.h"
#include "support/AnotherProcess.h"
#include "support/FileModes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace kestu;
using kestu::sqlite::Connection;
using kestu::sqlite::DatabaseError;
using kestu::sqlite::Row;
using kestu::test::TemporaryDirectory;

namespace {

struct ColumnInfo {
    std::string name;
    std::string type;
    bool notNull;
    std::optional<std::string> defaultValue;
    int primaryKey;

    bool operator==(const ColumnInfo&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ColumnInfo& c)
{
    return out << c.name << " " << c.type << (c.notNull ? " NOT NULL" : "") << " default="
               << c.defaultValue.value_or("<none>") << " pk=" << c.primaryKey;
}

std::vector<ColumnInfo> columnsOf(sqlite::DatabaseWriter& writer, const std::string& table)
{
    return writer.read([&](Connection& db) {
        std::vector<ColumnInfo> columns;
        db.forEachRow("SELECT * FROM pragma_table_info(?)", {table}, [&](const Row& row) {
            // pk is the column's 1-based position in the primary key and 0 for other columns;
            // notnull is read as 0 or 1.
            columns.push_back({row.text("name"), row.text("type"), row.integer("notnull") != 0,
                               row.optionalText("dflt_value"), static_cast<int>(row.integer("pk"))});
        });
        return columns;
    });
}

// Returns the stored CREATE statement of the table, index or trigger with that name, or an empty
// string when nothing matches or its sql is NULL.
std::string schemaSQL(sqlite::DatabaseWriter& writer, const std::string& name)
{
    return writer.read([&](Connection& db) {
        std::string sql;
        db.forEachRow("SELECT sql FROM sqlite_master WHERE name = ?", {name},
                      [&](const Row& row) { sql = row.optionalText("sql").value_or(""); });
        return sql;
    });
}

// Every query is ordered (by name, by id, by rowid), so the same content always gives the same
// string and a difference means the file changed.
std::string dump(sqlite::DatabaseWriter& writer)
{
    return writer.read([](Connection& db) {
        std::string text;
        db.forEachRow("SELECT type, name, sql FROM sqlite_master ORDER BY name", {}, [&](const Row& row) {
            text += row.text("type") + "|" + row.text("name") + "|" + row.optionalText("sql").value_or("") + "\n";
        });
        db.forEachRow("SELECT * FROM meeting ORDER BY id", {}, [&](const Row& row) {
            // Each meeting cell goes in as its raw bytes followed by a comma, so any change to any
            // column of any row shows.
            for (int i = 0; i < row.columnCount(); ++i) text += std::string(row.bytesAt(i)) + ",";
            text += "\n";
        });
        db.forEachRow("SELECT identifier FROM kestu_migrations ORDER BY rowid", {},
                      [&](const Row& row) { text += row.text("identifier") + "\n"; });
        return text;
    });
}

// The fully migrated meeting table, in column order; only transcriptionLanguageID has a default,
// given as SQLite reports the default expression, quotes included.
const std::vector<ColumnInfo> expectedMeetingColumns = {
    {"id", "TEXT", false, std::nullopt, 1},
    {"title", "TEXT", true, std::nullopt, 0},
    {"startedAt", "DOUBLE", true, std::nullopt, 0},
    {"endedAt", "DOUBLE", false, std::nullopt, 0},
    {"duration", "DOUBLE", true, std::nullopt, 0},
    {"status", "TEXT", true, std::nullopt, 0},
    {"recordingAssetName", "TEXT", false, std::nullopt, 0},
    {"transcriptData", "BLOB", false, std::nullopt, 0},
    {"summaryData", "BLOB", false, std::nullopt, 0},
    {"failureMessage", "TEXT", false, std::nullopt, 0},
    {"transcriptionModelID", "TEXT", true, std::nullopt, 0},
    {"transcriptModelID", "TEXT", false, std::nullopt, 0},
    {"summaryProviderID", "TEXT", false, std::nullopt, 0},
    {"summaryModelID", "TEXT", false, std::nullopt, 0},
    {"transcriptionLanguageID", "TEXT", true, "'automatic'", 0},
    {"transcriptLanguageID", "TEXT", false, std::nullopt, 0},
    {"speakerAssignmentsData", "BLOB", false, std::nullopt, 0},
};

TEST(AppDatabase, FirstOpenCreatesFolderFileAndTheWholeSchema)
{
    TemporaryDirectory home;
    // databaseURL appends the application folder and file name to the support directory it is
    // given.
    const auto url = AppDatabase::databaseURL(home.path() / "support");
    EXPECT_EQ(url, home.path() / "support" / "Kestu" / "kestu.sqlite");
    auto database = AppDatabase::open(url);
    EXPECT_TRUE(std::filesystem::is_regular_file(url));
    auto& writer = *database->writer();

    // Comparing against the full list also checks the columns that the later migrations add.
    EXPECT_EQ(columnsOf(writer, "meeting"), expectedMeetingColumns);
    EXPECT_EQ(columnsOf(writer, "person"),
              (std::vector<ColumnInfo>{{"id", "TEXT", false, std::nullopt, 1}, {"fullName", "TEXT", true, std::nullopt, 0}}));

    const std::string meetingSQL = schemaSQL(writer, "meeting");
    // The newline inside the searched text means the CHECK must be stored split over two lines
    // exactly like this.
    EXPECT_NE(meetingSQL.find("CHECK ((summaryProviderID IS NULL AND summaryModelID IS NULL)\n"
                              "OR (summaryProviderID IS NOT NULL AND summaryModelID IS NOT NULL))"),
              std::string::npos)
        << meetingSQL;
    EXPECT_EQ(schemaSQL(writer, "meeting_startedAt"), "CREATE INDEX meeting_startedAt ON meeting(startedAt DESC)");
    writer.read([](Connection& db) {
        int keys = 0;
        db.forEachRow("SELECT * FROM pragma_index_xinfo('meeting_startedAt') WHERE key = 1", {}, [&](const Row& row) {
            ++keys;
            EXPECT_EQ(row.text("name"), "startedAt");
            EXPECT_EQ(row.integer("desc"), 1);
        });
        EXPECT_EQ(keys, 1);
        // Only our tables, their primary-key indexes, the index, the search texts' triggers and the
        // migrations' record.
        std::vector<std::string> names;
        // Autoindexes are left out because SQLite generates their names for the TEXT primary keys.
        db.forEachRow("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY name", {},
                      [&](const Row& row) { names.push_back(row.text("name")); });
        EXPECT_EQ(names, (std::vector<std::string>{"kestu_migrations", "meeting", "meeting_startedAt", "person",
                                                   "transcriptSearchText", "transcriptSearchText_meetingDeleted",
                                                   "transcriptSearchText_meetingInserted",
                                                   "transcriptSearchText_transcriptChanged"}));
        std::int64_t rows = -1;
        db.forEachRow("SELECT (SELECT COUNT(*) FROM meeting) + (SELECT COUNT(*) FROM person) AS n", {},
                      [&](const Row& row) { rows = row.integer("n"); });
        EXPECT_EQ(rows, 0);
    });
    // The identifiers are expected in the order the migrations were applied.
    EXPECT_EQ(sqlite::Migrator::appliedIdentifiers(writer),
              (std::vector<std::string>{"createMeetings", "addTranscriptionLanguages", "addPeopleAndSpeakerAssignments",
                                        "addTranscriptSearchText"}));
}

// The library and its -wal and -shm files are the owner's alone, though the umask lets others read:
// a new one, and one an earlier version created readable by everyone.
TEST(AppDatabase, TheDatabaseAndItsJournalFilesArePrivate)
{
    // Under umask 022 new files would come out 0644; the test checks that open narrows them to
    // 0600.
    kestu::testing::ScopedUmask umask(022);
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "an older database" : "a new database");
        TemporaryDirectory home;
        const auto url = AppDatabase::databaseURL(home.path());
        // The older case creates the file with plain sqlite3 in WAL mode, so it already exists
        // with default permissions before AppDatabase first sees it.
        if (older) {
            std::filesystem::create_directories(url.parent_path());
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(url.c_str(), &db), SQLITE_OK);
            sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x)", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ASSERT_EQ(kestu::testing::modeOf(url), 0644) << "made as SQLite makes it";
        }
        auto database = AppDatabase::open(url);
        // A write makes sure the -wal and -shm files exist, so their modes can be checked below.
        database->writer()->write([](Connection& db) { db.execute("INSERT INTO person (id, fullName) VALUES ('A', 'Ada')"); });
        // The folder mode is checked only for a new library; in the older case the test created
        // the folder itself.
        if (!older) {
            EXPECT_EQ(kestu::testing::modeOf(url.parent_path()), 0700);
        }
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::filesystem::path file = url.string() + suffix;
            EXPECT_EQ(kestu::testing::modeOf(file), 0600) << file;
        }
    }
}

TEST(AppDatabase, PartlyMigratedDatabaseGetsOnlyTheMissingMigrations)
{
    TemporaryDirectory directory;
    const auto url = directory / "kestu.sqlite";
    {
        // A bare pool migrated only up to "createMeetings" gives a file that looks as if it came
        // from before the later migrations.
        auto pool = sqlite::DatabasePool::open(url.string());
        AppDatabase::migrator().migrate(*pool, "createMeetings");
        pool->write([](Connection& db) {
            const char* insert = "INSERT INTO meeting (id, title, startedAt, duration, status, transcriptionModelID, "
                                 "transcriptModelID) VALUES (?, ?, ?, ?, ?, ?, ?)";
            // After open, only row A is expected to get a transcript language; B also has a
            // transcript model but keeps NULL, and C's transcript model is NULL.
            db.execute(insert, {"A", "Parakeet", 1.0, 2.0, "completed", "parakeetTDTv2", "parakeetTDTv2"});
            db.execute(insert, {"B", "Whisper", 1.0, 2.0, "completed", "whisperSmall", "whisperSmall"});
            db.execute(insert, {"C", "None", 1.0, 2.0, "failed", "parakeetTDTv3", nullptr});
        });
    }
    auto database = AppDatabase::open(url);
    auto& writer = *database->writer();
    EXPECT_EQ(columnsOf(writer, "meeting"), expectedMeetingColumns);
    writer.read([](Connection& db) {
        std::vector<std::string> seen;
        db.forEachRow("SELECT * FROM meeting ORDER BY id", {}, [&](const Row& row) {
            seen.push_back(row.text("id"));
            // Existing rows take the default 'automatic' of the new NOT NULL column.
            EXPECT_EQ(row.text("transcriptionLanguageID"), "automatic");
            EXPECT_TRUE(row.isNull("speakerAssignmentsData"));
            const auto language = row.optionalText("transcriptLanguageID");
            if (row.text("id") == "A") {
                EXPECT_EQ(language, "automatic");
            } else {
                EXPECT_EQ(language, std::nullopt) << row.text("id");
            }
        });
        EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C"}));
        std::int64_t people = -1;
        db.forEachRow("SELECT COUNT(*) AS n FROM person", {}, [&](const Row& row) { people = row.integer("n"); });
        EXPECT_EQ(people, 0);
    });
}

TEST(AppDatabase, ReopeningAnUpToDateDatabaseChangesNothing)
{
    TemporaryDirectory directory;
    const auto url = directory / "kestu.sqlite";
    std::string before;
    {
        // One meeting row is written, so the comparison covers data as well as schema.
        auto database = AppDatabase::open(url);
        database->writer()->write([](Connection& db) {
            db.execute("INSERT INTO meeting (id, title, startedAt, duration, status, transcriptionModelID) "
                       "VALUES ('X', 'T', 1, 2, 'completed', 'whisperSmall')");
        });
        before = dump(*database->writer());
    }
    auto again = AppDatabase::open(url);
    // An identical dump shows that reopening applied no migration and changed neither schema nor
    // rows.
    EXPECT_EQ(dump(*again->writer()), before);
}

// Another process (a second copy of the application, a backup tool) may hold the write lock for
// longer than the busy timeout; opening a library that needs no migration must not wait for it,
// since failing to open is fatal at start-up.
TEST(AppDatabase, OpeningAnUpToDateDatabaseWritesNothing)
{
    TemporaryDirectory directory;
    const auto url = directory / "kestu.sqlite";
    std::string before;
    {
        auto database = AppDatabase::open(url);
        before = dump(*database->writer());
    }
    sqlite3* other = nullptr;
    // A separate connection takes the write lock with BEGIN IMMEDIATE and keeps it until ROLLBACK,
    // so any write during open would block and then fail.
    ASSERT_EQ(sqlite3_open(url.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::shared_ptr<AppDatabase> database;
    // The failure is caught rather than thrown, so the test still reaches the ROLLBACK and close
    // below.
    try {
        database = AppDatabase::open(url);
    } catch (const DatabaseError& error) {
        ADD_FAILURE() << "opening failed while another connection held the write lock: " << error.what();
    }
    if (database) {
        EXPECT_EQ(dump(*database->writer()), before);
    }

    // The lock is released first; the insert then shows that the database opened beside the lock
    // can still write once the lock is gone.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    if (database) {
        database->writer()->write([](Connection& db) { db.execute("INSERT INTO person (id, fullName) VALUES ('P', 'Ann')"); });
    }
}

TEST(AppDatabase, TableConstraintsHold)
{
    TemporaryDirectory directory;
    auto database = AppDatabase::open(directory / "kestu.sqlite");
    auto& writer = *database->writer();
    const char* insert = "INSERT INTO meeting (id, title, startedAt, duration, status, transcriptionModelID, "
                         "summaryProviderID, summaryModelID) VALUES (?, 'T', 1, 2, 'completed', 'whisperSmall', ?, ?)";
    struct Case {
        const char* id;
        std::optional<std::string> provider;
        std::optional<std::string> model;
        bool accepted;
    };
    // Cases 1 and 2 set only half of the summary selection and must fail the CHECK; 3 sets both
    // and 4 neither.
    for (const Case& c : {Case{"1", "ollama", std::nullopt, false}, Case{"2", std::nullopt, "llama3", false},
                          Case{"3", "ollama", "llama3", true}, Case{"4", std::nullopt, std::nullopt, true}}) {
        try {
            writer.write([&](Connection& db) { db.execute(insert, {c.id, c.provider, c.model}); });
            EXPECT_TRUE(c.accepted) << c.id;
        } catch (const DatabaseError& error) {
            EXPECT_FALSE(c.accepted) << c.id;
            // rfind from position 0 tests that the message starts with this text.
            EXPECT_EQ(std::string(error.what()).rfind("CHECK constraint failed", 0), 0u) << error.what();
        }
    }
    // Id "3" was stored in the loop, so inserting it again breaks the primary key even with a
    // valid NULL pair.
    EXPECT_THROW(writer.write([&](Connection& db) { db.execute(insert, {"3", nullptr, nullptr}); }), DatabaseError)
        << "primary key";
    EXPECT_THROW(writer.write([](Connection& db) { db.execute("INSERT INTO person (id) VALUES ('P')"); }),
                 DatabaseError)
        << "fullName is NOT NULL";
    // Row 4 left transcriptionLanguageID out, so it holds the column default.
    writer.read([](Connection& db) {
        db.forEachRow("SELECT transcriptionLanguageID FROM meeting WHERE id = '4'", {},
                      [](const Row& row) { EXPECT_EQ(row.text("transcriptionLanguageID"), "automatic"); });
    });
}

TEST(AppDatabase, OpeningFailsWithTheFailingStepsError)
{
    TemporaryDirectory directory;
    {
        // A regular file named like the application folder makes folder creation fail with
        // filesystem_error before SQLite is reached.
        std::ofstream file(directory / "Kestu");
        file << "not a folder";
    }
    const auto blocked = directory / "Kestu" / "kestu.sqlite";
    EXPECT_THROW(AppDatabase::open(blocked), std::filesystem::filesystem_error);

    std::filesystem::create_directories(directory / "junk");
    {
        std::ofstream file(directory / "junk" / "kestu.sqlite");
        // 8192 bytes of junk in place of a library; SQLite's message is expected to reach the
        // caller unchanged.
        file << std::string(8192, 'j');
    }
    try {
        AppDatabase::open(directory / "junk" / "kestu.sqlite");
        FAIL() << "expected a failure";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()), "file is not a database");
    }

    // A folder in the way of the file.
    std::filesystem::create_directories(directory / "folder" / "kestu.sqlite");
    // A directory at the file's path fails inside SQLite, so this is a DatabaseError rather than a
    // filesystem_error.
    EXPECT_THROW(AppDatabase::open(directory / "folder" / "kestu.sqlite"), DatabaseError);
}

// Reads the whole file as raw bytes, so the before and after copies can be compared exactly.
std::string fileBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A library whose migrations are all recorded but which lost a table or a column to another
// program is refused when it opens, with what is missing, like a file that is not a database; the
// file stays as it was.
TEST(AppDatabase, ALibraryWithoutATableOrColumnOfItsSchemaIsRefusedAndLeftAsItIs)
{
    const struct {
        const char* change;
        std::string missing;
    } cases[] = {
        {"DROP TABLE meeting", "has no table meeting"},
        // SQLite drops no column that a trigger names: a program that removes it removes the trigger first.
        {"DROP TRIGGER transcriptSearchText_transcriptChanged; ALTER TABLE meeting DROP COLUMN transcriptData",
         "has no column transcriptData in its table meeting"},
        {"DROP TABLE person", "has no table person"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        TemporaryDirectory directory;
        const auto url = directory / "kestu.sqlite";
        // The first open leaves a complete schema with every migration recorded; the temporary
        // closes it at once.
        AppDatabase::open(url);
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(url.c_str(), &other), SQLITE_OK);
        // A raw connection makes the change, with no migration recorded for it.
        ASSERT_EQ(sqlite3_exec(other, c.change, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        sqlite3_close(other);
        // The bytes are taken only after the other connection has closed, so they are the file's
        // settled contents.
        const std::string before = fileBytes(url);

        try {
            AppDatabase::open(url);
            ADD_FAILURE() << "the library opened";
        } catch (const DatabaseError& error) {
            // The message names the full path and exactly what is missing.
            EXPECT_EQ(std::string(error.what()), "The library " + url.string() + " " + c.missing +
                                                     ": it was changed outside Kestu. Restore it from a backup, or "
                                                     "move it elsewhere to start with an empty library.");
        }
        // A refused open must not leave even a small write in the file.
        EXPECT_EQ(fileBytes(url), before) << "the file was changed";
    }
}

// MARK: Another process beside two AppDatabases

constexpr const char* otherWriterVariable = "KESTU_TEST_OTHER_WRITER_LIBRARY";

// Run in another process by the test below: one row written to the library through a connection
// of its own, which it then closes. The last connection to close checkpoints the journal into the
// file and removes it, unless another process still holds a lock on the file.
TEST(AppDatabaseInAnotherProcess, WritesOneRowAndCloses)
{
    // Without the variable the test skips, so running the whole suite does not run it by itself.
    const char* library = std::getenv(otherWriterVariable);
    if (!library) GTEST_SKIP() << "run by AppDatabase.TwoOnOneFileLoseNoWriteBesideAnotherProcess";
    // A plain Connection rather than an AppDatabase, so no migration or schema check runs in this
    // process.
    Connection other(library, Connection::Mode::readWrite, 5000);
    // A random hex id makes each run insert a new row.
    other.execute("INSERT INTO person (id, fullName) VALUES (hex(randomblob(16)), 'other')");
}

// Two AppDatabases on one library in one process, and another process writing to it between their
// writes: every write either reported as saved is there after all are closed. Opening the second
// may not drop the locks the first holds on the file.
TEST(AppDatabase, TwoOnOneFileLoseNoWriteBesideAnotherProcess)
{
    TemporaryDirectory directory;
    const auto url = directory / "kestu.sqlite";
    std::vector<std::string> saved;
    {
        const auto first = AppDatabase::open(url);
        // A name is recorded only after write returns, so saved lists exactly the writes reported
        // as saved.
        const auto save = [&](AppDatabase& database, const std::string& name) {
            database.writer()->write(
                [&](Connection& db) { db.execute("INSERT INTO person (id, fullName) VALUES (?, ?)", {name, name}); });
            saved.push_back(name);
        };
        save(*first, "first before");
        // The second AppDatabase opens while the first is open and has already written.
        const auto second = AppDatabase::open(url);
        for (int round = 0; round < 3; ++round) {
            // In each round another process writes and closes while both AppDatabases are still
            // open; only a zero status counts its row as saved.
            const auto other = kestu::testing::runTestInAnotherProcess(
                "AppDatabaseInAnotherProcess.WritesOneRowAndCloses",
                {std::string(otherWriterVariable) + "=" + url.string()}, directory / "other.log");
            ASSERT_EQ(other.status, 0) << other.output;
            saved.push_back("other");
            save(*first, "first " + std::to_string(round));
            save(*second, "second " + std::to_string(round));
        }
    }
    // Opened only after both earlier AppDatabases have gone out of scope.
    const auto reopened = AppDatabase::open(url);
    std::vector<std::string> stored = reopened->writer()->read([](Connection& db) {
        std::vector<std::string> names;
        db.forEachRow("SELECT fullName FROM person", {}, [&](const Row& row) { names.push_back(row.text("fullName")); });
        return names;
    });
    // The order of rows in person is not fixed, so both lists are sorted and compared as
    // multisets; "other" appears three times.
    std::sort(saved.begin(), saved.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, saved);
}

// A library file that may not be written is found when the library opens, not by the first
// recording that cannot be saved.
TEST(AppDatabase, AReadOnlyLibraryFileIsRefusedWhenItOpens)
{
    TemporaryDirectory directory;
    const auto file = directory / "kestu.sqlite";
    AppDatabase::open(file);  // made whole, then closed
    // Owner and group may read; nobody may write.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    // A process that can still write the file, such as one run as the superuser, cannot test the
    // refusal.
    if (::access(file.c_str(), W_OK) == 0) GTEST_SKIP() << "the superuser may write any file";
    try {
        AppDatabase::open(file);
        FAIL() << "a read-only library opened";
    } catch (const DatabaseError& error) {
        // The error carries SQLite's result code as well as a message naming the path.
        EXPECT_EQ(error.resultCode(), SQLITE_READONLY);
        EXPECT_EQ(std::string(error.what()), "The database " + file.string() + " is read-only; allow writing to it and start again");
    }
}

TEST(AppDatabase, DefaultLocationFollowsTheUsersDataFolder)
{
    // With no support directory given, databaseURL falls back to the temporary directory.
    EXPECT_EQ(AppDatabase::databaseURL(std::nullopt),
              std::filesystem::temp_directory_path() / "Kestu" / "kestu.sqlite");

    // Each case runs in this test's own process (ctest runs every test alone), so the
    // environment is ours to change.
    setenv("XDG_DATA_HOME", "/data/home", 1);
    // XDG_DATA_HOME is used only when it is an absolute path; relative or unset, the folder is
    // .local/share under HOME.
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(AppDatabase::applicationSupportDirectory(), std::filesystem::path("/data/home"));
    setenv("XDG_DATA_HOME", "relative/path", 1);
    EXPECT_EQ(AppDatabase::applicationSupportDirectory(), std::filesystem::path("/home/someone/.local/share"));
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(AppDatabase::applicationSupportDirectory(), std::filesystem::path("/home/someone/.local/share"));

    // defaultURL is worked out once: a later call returns the same object, which still holds the
    // path from the HOME of the first call.
    const auto& first = AppDatabase::defaultURL();
    setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(&AppDatabase::defaultURL(), &first);
    EXPECT_EQ(first, std::filesystem::path("/home/someone/.local/share/Kestu/kestu.sqlite"));
}

}  // namespace
