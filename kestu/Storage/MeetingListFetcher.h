#pragma once

#include "kestu/Model/Meeting.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestu {

namespace sqlite {
class Connection;
class ChangeRegistration;
class DatabaseWriter;
}  // namespace sqlite

/// Reads the whole meeting list, newest start first, for one live stream, without the transcripts:
/// each meeting's transcript is handed out unread and read from the database when it is first
/// asked for (the transcripts are nearly all of a library's bytes, and the list shows none).
///
/// It remembers a 128-bit fingerprint of the other columns of every row it decoded and decodes
/// again only the rows whose bytes changed; the other meetings are taken from the previous list.
/// A meeting keeps its transcript (read or not) until the writer changes the transcript's bytes.
/// Each unread transcript carries the database's search texts (TranscriptSearchStore.h), so a
/// search reads none either. The result is always what converting every row would give, for changes made through
/// `writer` (the library's only way in). Used by one thread at a time.
class MeetingListFetcher {
public:
    using Fingerprint = std::array<std::uint64_t, 2>;

    /// Notes the transcripts that `writer` changes from now on; reads transcripts through it.
    explicit MeetingListFetcher(std::shared_ptr<sqlite::DatabaseWriter> writer);
    ~MeetingListFetcher();
    MeetingListFetcher(const MeetingListFetcher&) = delete;
    MeetingListFetcher& operator=(const MeetingListFetcher&) = delete;

    /// The current list; valid until the next fetch. Fails as the full conversion would (the
    /// first row that does not convert), leaving the previous list in place.
    const std::vector<Meeting>& fetch(sqlite::Connection& db);

    /// Rows decoded by the last fetch (the others were unchanged).
    std::size_t lastDecodedCount() const noexcept { return lastDecodedCount_; }

private:
    struct ChangedTranscripts {
        std::mutex mutex;
        std::unordered_set<std::int64_t> rowIDs;
        bool all = false;  // another connection wrote: any transcript may have changed
    };

    std::weak_ptr<sqlite::DatabaseWriter> writer_;
    // Where the search finds the transcripts' texts without reading them.
    std::shared_ptr<const StoredTranscriptSearch> search_;
    std::shared_ptr<ChangedTranscripts> changedTranscripts_;
    std::unique_ptr<sqlite::ChangeRegistration> registration_;
    std::vector<Meeting> meetings_;
    std::vector<Fingerprint> fingerprints_;
    std::vector<std::int64_t> rowIDs_;
    std::unordered_map<std::string, std::size_t> indexByKey_;
    std::size_t lastDecodedCount_ = 0;
};

}  // namespace kestu
