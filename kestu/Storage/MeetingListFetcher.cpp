#include "kestu/Storage/MeetingListFetcher.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/HelperThreads.h"
#include "kestu/Model/JSONCoder.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/SQLite/Connection.h"
#include "kestu/Storage/SQLite/DatabaseWriter.h"
#include "kestu/Storage/TranscriptSearchStore.h"

#include <sqlite3.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kestu {

namespace {

struct HashState {
    HashState() : state(XXH3_createState()) {}
    ~HashState() { XXH3_freeState(state); }
    XXH3_state_t* state;
};

/// Every column of the row: its storage class, its length and its bytes or number.
MeetingListFetcher::Fingerprint fingerprintOf(const sqlite::Row& row, XXH3_state_t* state)
{
    XXH3_128bits_reset(state);
    const int count = row.columnCount();
    for (int i = 0; i < count; ++i) {
        const int type = row.storageClassAt(i);
        struct {
            std::int32_t type;
            std::int32_t pad = 0;
            std::int64_t value = 0;
        } header{type};
        if (type == SQLITE_INTEGER) {
            header.value = row.integerAt(i);
            XXH3_128bits_update(state, &header, sizeof header);
        } else if (type == SQLITE_FLOAT) {
            const double value = row.realAt(i);
            static_assert(sizeof value == sizeof header.value);
            std::memcpy(&header.value, &value, sizeof value);
            XXH3_128bits_update(state, &header, sizeof header);
        } else if (type == SQLITE_NULL) {
            XXH3_128bits_update(state, &header, sizeof header);
        } else {
            const std::string_view bytes = row.bytesAt(i);
            header.value = static_cast<std::int64_t>(bytes.size());
            XXH3_128bits_update(state, &header, sizeof header);
            XXH3_128bits_update(state, bytes.data(), bytes.size());
        }
    }
    const XXH128_hash_t hash = XXH3_128bits_digest(state);
    return {hash.low64, hash.high64};
}

// Every column but the transcript, which is read when asked for, and whether there is one
// (its type is in the row's header: telling it reads none of its bytes).
const char* const selectMeetingsWithoutTranscripts =
    "SELECT rowid AS listRowID, id, title, startedAt, endedAt, duration, status, recordingAssetName, summaryData, "
    "speakerAssignmentsData, failureMessage, transcriptionModelID, transcriptionLanguageID, transcriptModelID, "
    "transcriptLanguageID, summaryProviderID, summaryModelID, typeof(transcriptData) = 'null' AS transcriptIsNull "
    "FROM meeting ORDER BY startedAt DESC";

/// The transcript of one row, read when asked for. A row that is gone, or that another meeting
/// took over, holds no transcript of this meeting.
/// Its search text is kept in the database too (TranscriptSearchStore.h) under the meeting's id.
SharedTranscript unreadTranscript(std::weak_ptr<sqlite::DatabaseWriter> writer, std::int64_t rowID, std::string id,
                                  std::shared_ptr<const StoredTranscriptSearch> search)
{
    std::string key = id;
    return SharedTranscript::unread([writer = std::move(writer), rowID, id = std::move(id)]() -> std::optional<Transcript> {
        // Whatever goes wrong (the database, a transcript that does not decode) is a storage
        // failure, as for a meeting read whole.
        return wrapErrors(MeetingFailure::storage, [&]() -> std::optional<Transcript> {
            const auto database = writer.lock();
            if (!database) throw MeetingFailure::storage("The library database is closed");
            const std::optional<std::string> bytes = database->read([&](sqlite::Connection& db) {
                std::optional<std::string> data;
                db.forEachRow("SELECT id, transcriptData FROM meeting WHERE rowid = ?", {rowID},
                              [&](const sqlite::Row& row) {
                                  if (row.bytesAt(0) == id && !row.isNull("transcriptData"))
                                      data = std::string(row.bytesAt(1));
                              });
                return data;
            });
            if (!bytes) return std::nullopt;
            return decodeJSON<Transcript>(*bytes);
        });
    }, std::move(search), std::move(key));
}

}  // namespace

MeetingListFetcher::MeetingListFetcher(std::shared_ptr<sqlite::DatabaseWriter> writer)
    : writer_(writer),
      search_(std::make_shared<DatabaseTranscriptSearch>(writer)),
      changedTranscripts_(std::make_shared<ChangedTranscripts>())
{
    registration_ = writer->observeColumnChanges(
        "meeting", "transcriptData",
        [changed = changedTranscripts_](const std::vector<std::int64_t>& rowIDs) {
            std::lock_guard lock(changed->mutex);
            if (rowIDs.empty()) changed->all = true;
            changed->rowIDs.insert(rowIDs.begin(), rowIDs.end());
        });
}

MeetingListFetcher::~MeetingListFetcher() = default;

const std::vector<Meeting>& MeetingListFetcher::fetch(sqlite::Connection& db)
{
    struct Entry {
        std::string key;
        Fingerprint fingerprint;
        std::int64_t rowID = 0;
        std::optional<std::size_t> previousIndex;
        // A row to convert, then what it converted to or the failure.
        std::optional<MeetingRecord> record;
        SharedTranscript transcript;
        std::optional<Meeting> decoded;
        std::exception_ptr failure;
    };
    // The transcripts changed since the last fetch. Taken before the rows are read: a change
    // that commits meanwhile is noted again for the next fetch, which its commit causes.
    std::unordered_set<std::int64_t> changedRowIDs;
    bool allChanged = false;
    {
        std::lock_guard lock(changedTranscripts_->mutex);
        changedRowIDs.swap(changedTranscripts_->rowIDs);
        allChanged = std::exchange(changedTranscripts_->all, false);
    }
    // A failed fetch leaves the previous list, so its changes are still to come.
    struct KeepChangesOnFailure {
        ChangedTranscripts& target;
        std::unordered_set<std::int64_t>& changed;
        bool all;
        bool succeeded = false;
        ~KeepChangesOnFailure()
        {
            if (succeeded) return;
            std::lock_guard lock(target.mutex);
            target.rowIDs.insert(changed.begin(), changed.end());
            target.all = target.all || all;
        }
    } keepChanges{*changedTranscripts_, changedRowIDs, allChanged};

    std::deque<Entry> entries;
    HashState hash;
    std::size_t decoded = 0;
    std::vector<bool> taken(meetings_.size(), false);

    // The rows are read first and converted afterwards, many of them (a first list) on a few
    // threads; a failure is the first row's in list order, as converting them one by one gives.
    auto convert = [&](std::size_t threads) {
        std::vector<Entry*> pending;
        for (Entry& entry : entries)
            if (entry.record) pending.push_back(&entry);
        forEachOnHelperThreads(pending.size(), std::min(threads, pending.size() / 256 + 1), [&](std::size_t i) {
            Entry& entry = *pending[i];
            try {
                entry.decoded = entry.record->toMeeting(std::move(entry.transcript));
            } catch (...) {
                entry.failure = std::current_exception();
            }
            entry.record.reset();
            return true;
        });
        for (const Entry& entry : entries)
            if (entry.failure) std::rethrow_exception(entry.failure);
    };
    try {
        db.forEachRow(selectMeetingsWithoutTranscripts, {}, [&](const sqlite::Row& row) {
            Entry& entry = entries.emplace_back();
            const int idIndex = row.columnIndex("id");
            const std::string_view id = row.bytesAt(idIndex);
            entry.key.reserve(id.size() + 1);
            entry.key.push_back(static_cast<char>(row.storageClassAt(idIndex)));
            entry.key.append(id);
            entry.rowID = row.integer("listRowID");
            entry.fingerprint = fingerprintOf(row, hash.state);
            std::optional<std::size_t> previous;
            if (const auto found = indexByKey_.find(entry.key);
                found != indexByKey_.end() && !taken[found->second] && rowIDs_[found->second] == entry.rowID) {
                previous = found->second;
                taken[found->second] = true;
            }
            const bool transcriptKept = previous && !allChanged && !changedRowIDs.contains(entry.rowID);
            if (transcriptKept && fingerprints_[*previous] == entry.fingerprint) {
                entry.previousIndex = previous;
                return;
            }
            // A changed row keeps its transcript, read or not, unless the transcript changed.
            SharedTranscript transcript;
            if (transcriptKept) {
                transcript = meetings_[*previous].sharedTranscript();
            } else if (row.integer("transcriptIsNull") == 0) {
                transcript = unreadTranscript(writer_, entry.rowID, std::string(id), search_);
            }
            entry.record = MeetingRecord::fromRowWithoutTranscript(row);
            entry.transcript = std::move(transcript);
            ++decoded;
        });
    } catch (...) {
        // A row that could not be read: a row before it that does not convert fails first.
        convert(1);
        throw;
    }
    convert(4);

    // Every row converted: only now take the unchanged meetings over from the previous list.
    std::vector<Meeting> meetings;
    std::vector<Fingerprint> fingerprints;
    std::vector<std::int64_t> rowIDs;
    std::unordered_map<std::string, std::size_t> indexByKey;
    meetings.reserve(entries.size());
    fingerprints.reserve(entries.size());
    rowIDs.reserve(entries.size());
    indexByKey.reserve(entries.size());
    for (auto& entry : entries) {
        if (entry.previousIndex) {
            meetings.push_back(std::move(meetings_[*entry.previousIndex]));
        } else {
            meetings.push_back(std::move(*entry.decoded));
        }
        fingerprints.push_back(entry.fingerprint);
        rowIDs.push_back(entry.rowID);
        indexByKey.emplace(std::move(entry.key), meetings.size() - 1);
    }
    meetings_ = std::move(meetings);
    fingerprints_ = std::move(fingerprints);
    rowIDs_ = std::move(rowIDs);
    indexByKey_ = std::move(indexByKey);
    lastDecodedCount_ = decoded;
    keepChanges.succeeded = true;
    return meetings_;
}

}  // namespace kestu
