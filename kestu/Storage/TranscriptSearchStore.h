// The transcripts' search texts in the library database: table "transcriptSearchText" holds, for
// each meeting whose transcript Kestu wrote, the transcript's folded texts (SearchText.h), written
// in the same transaction as the transcript. The search compares those and reads no transcript,
// so a library's first search after a start takes no longer than the ones after it, and nothing
// of the transcripts is kept in memory for it.
#pragma once

#include "kestu/Model/SharedTranscript.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace kestu {

namespace sqlite {
class Connection;
class DatabaseWriter;
}  // namespace sqlite

/// How far the fill of an older library's search texts has come: `done` of the `total` meetings
/// with a transcript. Called on the thread that runs the migration, first with none done, then
/// after each batch; the whole fill is one transaction, so what it reports is written only when
/// the last report (`done == total`) has been made and the migration ends.
using SearchTextFillProgress = std::function<void(std::size_t done, std::size_t total)>;

/// The migration that adds the table, keeps it consistent with table "meeting" for every writer
/// (a meeting's row is removed when its transcript changes without it, or the meeting goes), and
/// fills it from the transcripts already stored (once; it tells `progress` how far it is, and when
/// it takes more than a second it also writes that on the standard error about once a second). A
/// transcript that does not decode gets no row; the search then reads it, as it reads one written
/// by another program. What `progress` throws ends the migration, which then leaves nothing behind.
void addTranscriptSearchText(sqlite::Connection& db, const SearchTextFillProgress& progress = {});

/// Inside a write: stores the search text of meeting `id` (replacing any).
void saveTranscriptSearchText(sqlite::Connection& db, const std::string& id, const std::string& searchText);

/// The search texts of a database, for the transcripts its meeting list hands out unread.
class DatabaseTranscriptSearch final : public StoredTranscriptSearch {
public:
    explicit DatabaseTranscriptSearch(std::weak_ptr<sqlite::DatabaseWriter> writer);
    /// Each meeting with a transcript, by its id text: its search text, or nothing when the table
    /// holds none for it. Fails with MeetingFailure::storage.
    void forEachSearchText(const Row& row) const override;

private:
    std::weak_ptr<sqlite::DatabaseWriter> writer_;
};

}  // namespace kestu
