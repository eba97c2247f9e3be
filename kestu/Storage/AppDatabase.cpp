#include "kestu/Storage/AppDatabase.h"

#include "kestu/Model/ApplicationFolder.h"
#include "kestu/Storage/SQLite/DatabasePool.h"
#include "kestu/Storage/TranscriptSearchStore.h"
#include "platform/files/PrivateFiles.h"

#include <fcntl.h>
#include <unistd.h>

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

sqlite::Migrator AppDatabase::migrator()
{
    sqlite::Migrator migrator;
    migrator.registerMigration("createMeetings", createMeetings);
    migrator.registerMigration("addTranscriptionLanguages", addTranscriptionLanguages);
    migrator.registerMigration("addPeopleAndSpeakerAssignments", addPeopleAndSpeakerAssignments);
    migrator.registerMigration("addTranscriptSearchText", addTranscriptSearchText);
    return migrator;
}

AppDatabase::AppDatabase(const std::filesystem::path& url)
{
    if (url.has_parent_path()) platform::files::createPrivateFolders(url.parent_path());
    // SQLite creates a new database 0644 less the umask, and its -wal and -shm files with the
    // database's own permissions: a database made 0600 first keeps all three private.
    if (const int fd = platform::files::openPrivateFile(url, O_RDWR); fd >= 0) ::close(fd);
    auto pool = sqlite::DatabasePool::open(url.string());
    migrator().migrate(*pool);
    writer_ = std::move(pool);
}

std::shared_ptr<AppDatabase> AppDatabase::open(const std::filesystem::path& url)
{
    return std::make_shared<AppDatabase>(url);
}

}  // namespace kestu
