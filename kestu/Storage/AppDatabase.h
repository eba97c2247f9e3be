#pragma once

#include "kestu/Storage/SQLite/DatabaseWriter.h"
#include "kestu/Storage/SQLite/Migrator.h"
#include "kestu/Storage/TranscriptSearchStore.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace kestu {

/// The library database of meetings and people: finds its file, creates its folder, opens it
/// in write-ahead-log mode and brings its schema up to date. Immutable once open; releasing the
/// last reference closes the database.
class AppDatabase {
public:
    /// "kestu.sqlite" in the folder "Kestu" of the user's application-support directory (the
    /// temporary directory when there is none). Computed once per process.
    static const std::filesystem::path& defaultURL();

    /// Opens the database at `url`, creating its folder and file when missing and applying the
    /// migrations it has not recorded yet. Fails with the failing step's error: the file system's
    /// for the folder, SQLite's (kestu::sqlite::DatabaseError) for the file and the migrations,
    /// and a DatabaseError naming what is missing for a file that lacks a table or column the
    /// migrations make (changed by another program; it is left as it is). The one step that can
    /// take long, the search texts of a library made before they were kept, tells `progress` how
    /// far it is, on the database's writer thread.
    static std::shared_ptr<AppDatabase> open(const std::filesystem::path& url,
                                             const SearchTextFillProgress& progress = {});
    explicit AppDatabase(const std::filesystem::path& url, const SearchTextFillProgress& progress = {});

    /// The open database; the meeting repository reads and writes through it.
    const std::shared_ptr<sqlite::DatabaseWriter>& writer() const noexcept { return writer_; }

    /// The schema migrations, in order: "createMeetings", "addTranscriptionLanguages",
    /// "addPeopleAndSpeakerAssignments", "addTranscriptSearchText" (TranscriptSearchStore.h), the
    /// last telling `progress` how far its fill is.
    static sqlite::Migrator migrator(const SearchTextFillProgress& progress = {});

    /// The user's application-support directory: $XDG_DATA_HOME when it is an absolute path,
    /// else ".local/share" in the home folder; absent when no home folder can be found.
    static std::optional<std::filesystem::path> applicationSupportDirectory();
    /// The database file inside `applicationSupport`, or inside the temporary directory.
    static std::filesystem::path databaseURL(const std::optional<std::filesystem::path>& applicationSupport);

private:
    std::shared_ptr<sqlite::DatabaseWriter> writer_;
};

}  // namespace kestu
