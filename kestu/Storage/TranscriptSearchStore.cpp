#include "kestu/Storage/TranscriptSearchStore.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/HelperThreads.h"
#include "kestu/Model/JSONCoder.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/SearchText.h"
#include "kestu/Storage/SQLite/Connection.h"
#include "kestu/Storage/SQLite/DatabaseWriter.h"
#include "kestu/Storage/SQLite/Migrator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace kestu {

namespace {

// A meeting's search text is dropped whenever its transcript changes (or the meeting goes, or a
// new row takes its id) without the search text being written after it, as Kestu does in the
// same transaction: another program, or an older Kestu, can leave none but never a stale one.
const char* const consistencyTriggers =
    "CREATE TRIGGER transcriptSearchText_meetingInserted AFTER INSERT ON meeting BEGIN\n"
    "  DELETE FROM transcriptSearchText WHERE id = NEW.id;\n"
    "END;\n"
    "CREATE TRIGGER transcriptSearchText_transcriptChanged AFTER UPDATE OF id, transcriptData ON meeting\n"
    "WHEN NEW.id IS NOT OLD.id OR NEW.transcriptData IS NOT OLD.transcriptData BEGIN\n"
    "  DELETE FROM transcriptSearchText WHERE id = OLD.id;\n"
    "END;\n"
    "CREATE TRIGGER transcriptSearchText_meetingDeleted AFTER DELETE ON meeting BEGIN\n"
    "  DELETE FROM transcriptSearchText WHERE id = OLD.id;\n"
    "END;\n";

void reportFill(std::size_t done, std::size_t total) {
    std::fprintf(stderr, "Kestu is preparing the library for search: %zu of %zu meetings\n", done, total);
}

// The search texts of the transcripts stored before the table was, a batch at a time: the
// transcripts of a batch are decoded and folded on a few threads while only their search texts
// are kept.
void fillFromStoredTranscripts(sqlite::Connection& db, const SearchTextFillProgress& progress) {
    std::vector<std::string> ids;
    db.forEachRow("SELECT id FROM meeting WHERE typeof(transcriptData) != 'null'", {},
                  [&](const sqlite::Row& row) { ids.emplace_back(row.bytesAt(0)); });
    if (ids.empty()) return;
    if (progress) progress(0, ids.size());
    const auto begin = std::chrono::steady_clock::now();
    auto lastReport = begin;
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    constexpr std::size_t batchSize = 32;
    for (std::size_t first = 0; first < ids.size(); first += batchSize) {
        const std::size_t count = std::min(batchSize, ids.size() - first);
        std::vector<std::string> data(count);
        std::vector<std::optional<std::string>> texts(count);
        for (std::size_t i = 0; i < count; ++i) {
            db.forEachRow("SELECT transcriptData FROM meeting WHERE id = ?", {ids[first + i]},
                          [&](const sqlite::Row& row) { data[i] = std::string(row.bytesAt(0)); });
        }
        forEachOnHelperThreads(count, std::min(threads, count), [&](std::size_t i) {
            try {
                texts[i] = transcriptSearchText(decodeJSON<Transcript>(data[i]));
            } catch (const std::exception&) {
                // Searched by reading it, as before; the transcript keeps what it holds.
            }
            std::string().swap(data[i]);
            return true;
        });
        for (std::size_t i = 0; i < count; ++i) {
            if (texts[i]) saveTranscriptSearchText(db, ids[first + i], *texts[i]);
        }
        if (progress) progress(first + count, ids.size());
        const auto now = std::chrono::steady_clock::now();
        if (now - begin >= std::chrono::seconds(1) && now - lastReport >= std::chrono::seconds(1)) {
            lastReport = now;
            reportFill(first + count, ids.size());
        }
    }
    if (lastReport != begin) reportFill(ids.size(), ids.size());
}

}  // namespace

void addTranscriptSearchText(sqlite::Connection& db, const SearchTextFillProgress& progress) {
    sqlite::createTable(db, "transcriptSearchText",
                        {{"id", "TEXT", true, false, {}}, {"searchText", "BLOB", false, true, {}}});
    db.executeScript(consistencyTriggers);
    fillFromStoredTranscripts(db, progress);
}

void saveTranscriptSearchText(sqlite::Connection& db, const std::string& id, const std::string& searchText) {
    db.execute("INSERT OR REPLACE INTO transcriptSearchText (id, searchText) VALUES (?, ?)",
               {id, sqlite::Argument::blob(searchText)});
}

DatabaseTranscriptSearch::DatabaseTranscriptSearch(std::weak_ptr<sqlite::DatabaseWriter> writer)
    : writer_(std::move(writer)) {}

void DatabaseTranscriptSearch::forEachSearchText(const Row& row) const {
    wrapErrors(MeetingFailure::storage, [&] {
        const auto database = writer_.lock();
        if (!database) throw MeetingFailure::storage("The library database is closed");
        database->read([&](sqlite::Connection& db) {
            // Whether a meeting has a transcript is in its row's header: telling it reads none of it.
            sqlite::Statement& statement = db.cachedStatement(
                "SELECT meeting.id, transcriptSearchText.searchText FROM meeting\n"
                "LEFT JOIN transcriptSearchText ON transcriptSearchText.id = meeting.id\n"
                "WHERE typeof(meeting.transcriptData) != 'null'");
            statement.bind({});
            struct Resetter {
                sqlite::Statement& statement;
                ~Resetter() { statement.reset(); }
            } resetter{statement};
            while (statement.step()) {
                const sqlite::Row current = statement.row();
                std::optional<std::string_view> text;
                if (!current.isNull("searchText")) text = current.bytesAt(1);
                if (!row(current.bytesAt(0), text)) break;
            }
        });
    });
}

}  // namespace kestu
