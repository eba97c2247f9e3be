#include "kestu/Storage/AppDatabase.h"

#include "kestu/Storage/SQLite/DatabasePool.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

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

std::optional<std::filesystem::path> homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir
        && *result->pw_dir == '/') {
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> AppDatabase::applicationSupportDirectory()
{
    // Relative values of XDG_DATA_HOME are invalid and ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data);
    if (auto home = homeDirectory()) return *home / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path AppDatabase::databaseURL(const std::optional<std::filesystem::path>& applicationSupport)
{
    const std::filesystem::path base = applicationSupport ? *applicationSupport
                                                          : std::filesystem::temp_directory_path();
    return base / "Kestu" / "kestu.sqlite";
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
    return migrator;
}

AppDatabase::AppDatabase(const std::filesystem::path& url)
{
    if (url.has_parent_path()) std::filesystem::create_directories(url.parent_path());
    auto pool = sqlite::DatabasePool::open(url.string());
    migrator().migrate(*pool);
    writer_ = std::move(pool);
}

std::shared_ptr<AppDatabase> AppDatabase::open(const std::filesystem::path& url)
{
    return std::make_shared<AppDatabase>(url);
}

}  // namespace kestu
