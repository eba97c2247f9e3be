#include "kestu/Storage/AppDatabase.h"

#include "kestu/Model/ApplicationFolder.h"
#include "kestu/Storage/SQLite/DatabasePool.h"
#include "kestu/Storage/TranscriptSearchStore.h"
#include "platform/files/PrivateFiles.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestu {

namespace {

using sqlite::ColumnDefinition;
using sqlite::Connection;

void createMeetings(Connection& db)
{
    sqlite::createTable(db, "meeting",
                        {
                            {"id", "TEXT", true, false, {}},
                            {"title", "TEXT", false, true, {}},
                            {"startedAt", "DOUBLE", false, true, {}},
                            {"endedAt", "DOUBLE", false, false, {}},
                            {"duration", "DOUBLE", false, true, {}},
                            {"status", "TEXT", false, true, {}},
                            {"recordingAssetName", "TEXT", false, false, {}},
                            {"transcriptData", "BLOB", false, false, {}},
                            {"summaryData", "BLOB", false, false, {}},
                            {"failureMessage", "TEXT", false, false, {}},
                            {"transcriptionModelID", "TEXT", false, true, {}},
                            {"transcriptModelID", "TEXT", false, false, {}},
                            {"summaryProviderID", "TEXT", false, false, {}},
                            {"summaryModelID", "TEXT", false, false, {}},
                        },
                        {"(summaryProviderID IS NULL AND summaryModelID IS NULL)\n"
                         "OR (summaryProviderID IS NOT NULL AND summaryModelID IS NOT NULL)"});
    db.execute("CREATE INDEX meeting_startedAt ON meeting(startedAt DESC)");
}

void addTranscriptionLanguages(Connection& db)
{
    sqlite::addColumn(db, "meeting", {"transcriptionLanguageID", "TEXT", false, true, "automatic"});
    sqlite::addColumn(db, "meeting", {"transcriptLanguageID", "TEXT", false, false, {}});
    // Parakeet transcripts made before languages were recorded were made with automatic
    // detection; Whisper transcripts keep an unknown language.
    db.execute("UPDATE meeting\nSET transcriptLanguageID = ?\nWHERE transcriptModelID IN (?, ?, ?, ?)",
               {"automatic", "parakeetTDT110M", "parakeetTDTv2", "parakeetTDTv3", "parakeetTDTJapanese"});
}

void addPeopleAndSpeakerAssignments(Connection& db)
{
    sqlite::addColumn(db, "meeting", {"speakerAssignmentsData", "BLOB", false, false, {}});
    sqlite::createTable(db, "person", {{"id", "TEXT", true, false, {}}, {"fullName", "TEXT", false, true, {}}});
}

// A database in memory, for learning which tables and columns the migrations make.
class MemoryDatabase final : public sqlite::DatabaseWriter {
public:
    std::unique_ptr<sqlite::ChangeRegistration> observeChanges(std::set<std::string>, std::function<void()>) override
    {
        return nullptr;
    }
    std::unique_ptr<sqlite::ChangeRegistration> observeColumnChanges(
        const std::string&, const std::string&, std::function<void(const std::vector<std::int64_t>&)>) override
    {
        return nullptr;
    }

protected:
    void performRead(const std::function<void(Connection&)>& body) override { body(connection_); }
    void performWrite(const std::function<void(Connection&)>& body) override { body(connection_); }

private:
    Connection connection_{":memory:", Connection::Mode::readWrite, 0};
};

using Schema = std::map<std::string, std::vector<std::string>>;  // the columns of each table

Schema schemaOf(sqlite::DatabaseWriter& database)
{
    return database.read([](Connection& db) {
        Schema schema;
        db.forEachRow("SELECT m.name, c.name FROM sqlite_master AS m, pragma_table_info(m.name) AS c "
                      "WHERE m.type = 'table' ORDER BY m.name, c.cid",
                      {}, [&](const sqlite::Row& row) {
                          schema[std::string(row.bytesAt(0))].emplace_back(row.bytesAt(1));
                      });
        return schema;
    });
}

// A file whose migrations are recorded may still have lost a table or a column to another program
// (a hand-made repair, a sync tool). Every table and column the migrations make must be there
// before anything reads the library: a missing one would otherwise fail later, where nobody can
// tell the user. The file is left as it is.
void requireCompleteSchema(sqlite::DatabaseWriter& database, const std::filesystem::path& url,
                           const std::optional<std::string>& lastMigration = std::nullopt)
{
    MemoryDatabase model;
    AppDatabase::migrator().migrate(model, lastMigration);
    const Schema expected = schemaOf(model);
    const Schema found = schemaOf(database);
    const std::string advice = ": it was changed outside Kestu. Restore it from a backup, or move it elsewhere "
                               "to start with an empty library.";
    for (const auto& [table, columns] : expected) {
        const auto present = found.find(table);
        if (present == found.end()) {
            throw sqlite::DatabaseError(SQLITE_CORRUPT, SQLITE_CORRUPT,
                                        "The library " + url.string() + " has no table " + table + advice);
        }
        for (const std::string& column : columns) {
            if (std::find(present->second.begin(), present->second.end(), column) == present->second.end()) {
                throw sqlite::DatabaseError(SQLITE_CORRUPT, SQLITE_CORRUPT,
                                            "The library " + url.string() + " has no column " + column +
                                                " in its table " + table + advice);
            }
        }
    }
}

// SQLite creates a new database 0644 less the umask, and its -wal and -shm files with the
// database's own permissions: a database made 0600 before its journal files keeps all three
// private. No descriptor of the file is opened for it: closing one would drop every lock SQLite
// holds on the file in this process (POSIX locks belong to the process and the file, not to the
// descriptor), for example those of another connection to the same library, which could then
// lose its writes to another process's.
void makeDatabaseFilePrivate(const std::filesystem::path& url)
{
    // A file that exists changes its mode by name. Someone else's file, or one on a disk without
    // permissions, stays as it is: SQLite reports what it cannot use.
    if (::chmod(url.c_str(), platform::files::privateFileMode) == 0 || errno != ENOENT) return;
    // A new one is made private under another name, which nobody else knows, and then linked in
    // place unless another connection made the file first. Where links cannot be made, SQLite
    // makes the file.
    std::string temporary = url.string() + ".new-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return;
    ::close(fd);
    ::link(temporary.c_str(), url.c_str());
    ::unlink(temporary.c_str());
}

}  // namespace

std::optional<std::filesystem::path> AppDatabase::applicationSupportDirectory()
{
    return kestu::applicationSupportDirectory();
}

std::filesystem::path AppDatabase::databaseURL(const std::optional<std::filesystem::path>& applicationSupport)
{
    return applicationFolder(applicationSupport) / "kestu.sqlite";
}

const std::filesystem::path& AppDatabase::defaultURL()
{
    static const std::filesystem::path url = databaseURL(applicationSupportDirectory());
    return url;
}

namespace {

struct NamedMigration {
    const char* identifier;
    void (*body)(Connection&, const SearchTextFillProgress&);
};

template <void (*body)(Connection&)>
void withoutProgress(Connection& db, const SearchTextFillProgress&)
{
    body(db);
}

// In the order they are applied.
constexpr NamedMigration migrations[] = {
    {"createMeetings", withoutProgress<createMeetings>},
    {"addTranscriptionLanguages", withoutProgress<addTranscriptionLanguages>},
    {"addPeopleAndSpeakerAssignments", withoutProgress<addPeopleAndSpeakerAssignments>},
    {"addTranscriptSearchText", addTranscriptSearchText},
};

// Which of our migrations the file has recorded: the last of them (nothing for a new file), and
// whether any is still to run.
struct RecordedMigrations {
    std::optional<std::string> last;
    bool complete = true;
};

RecordedMigrations recordedMigrations(sqlite::DatabaseWriter& database)
{
    const std::vector<std::string> recorded = sqlite::Migrator::appliedIdentifiers(database);
    RecordedMigrations found;
    for (const NamedMigration& migration : migrations) {
        if (std::find(recorded.begin(), recorded.end(), migration.identifier) != recorded.end())
            found.last = migration.identifier;
        else
            found.complete = false;
    }
    return found;
}

}  // namespace

sqlite::Migrator AppDatabase::migrator(const SearchTextFillProgress& progress)
{
    sqlite::Migrator migrator;
    for (const NamedMigration& migration : migrations) {
        migrator.registerMigration(migration.identifier,
                                   [body = migration.body, progress](Connection& db) { body(db, progress); });
    }
    return migrator;
}

AppDatabase::AppDatabase(const std::filesystem::path& url, const SearchTextFillProgress& progress)
{
    if (url.has_parent_path()) platform::files::createPrivateFolders(url.parent_path());
    makeDatabaseFilePrivate(url);
    auto pool = sqlite::DatabasePool::open(url.string());
    // What the recorded migrations made is checked before the missing ones run: they build on it
    // (a later migration fails on a lost table with SQLite's own words, and could change the file).
    // With none missing, that check was the whole schema's, and the usual start builds the
    // expected schema once.
    const RecordedMigrations recorded = recordedMigrations(*pool);
    if (recorded.last) requireCompleteSchema(*pool, url, recorded.last);
    migrator(progress).migrate(*pool);
    if (!recorded.complete) requireCompleteSchema(*pool, url);
    writer_ = std::move(pool);
}

std::shared_ptr<AppDatabase> AppDatabase::open(const std::filesystem::path& url, const SearchTextFillProgress& progress)
{
    return std::make_shared<AppDatabase>(url, progress);
}

}  // namespace kestu
