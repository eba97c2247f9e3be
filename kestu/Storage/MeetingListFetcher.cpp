#include "kestu/Storage/MeetingListFetcher.h"

#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/SQLite/Connection.h"

#include <sqlite3.h>
#include <xxhash.h>

#include <cstring>
#include <memory>
#include <optional>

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

}  // namespace

const std::vector<Meeting>& MeetingListFetcher::fetch(sqlite::Connection& db)
{
    struct Entry {
        std::string key;
        Fingerprint fingerprint;
        std::optional<std::size_t> previousIndex;
        std::optional<Meeting> decoded;
    };
    std::vector<Entry> entries;
    entries.reserve(meetings_.size() + 1);
    HashState hash;
    std::size_t decoded = 0;
    std::vector<bool> taken(meetings_.size(), false);

    db.forEachRow("SELECT * FROM meeting ORDER BY startedAt DESC", {}, [&](const sqlite::Row& row) {
        Entry entry;
        const int idIndex = row.columnIndex("id");
        const std::string_view id = row.bytesAt(idIndex);
        entry.key.reserve(id.size() + 1);
        entry.key.push_back(static_cast<char>(row.storageClassAt(idIndex)));
        entry.key.append(id);
        entry.fingerprint = fingerprintOf(row, hash.state);
        if (const auto found = indexByKey_.find(entry.key);
            found != indexByKey_.end() && fingerprints_[found->second] == entry.fingerprint && !taken[found->second]) {
            entry.previousIndex = found->second;
            taken[found->second] = true;
        } else {
            entry.decoded = MeetingRecord::fromRow(row).toMeeting();
            ++decoded;
        }
        entries.push_back(std::move(entry));
    });

    // Every row converted: only now take the unchanged meetings over from the previous list.
    std::vector<Meeting> meetings;
    std::vector<Fingerprint> fingerprints;
    std::unordered_map<std::string, std::size_t> indexByKey;
    meetings.reserve(entries.size());
    fingerprints.reserve(entries.size());
    indexByKey.reserve(entries.size());
    for (auto& entry : entries) {
        if (entry.previousIndex) {
            meetings.push_back(std::move(meetings_[*entry.previousIndex]));
        } else {
            meetings.push_back(std::move(*entry.decoded));
        }
        fingerprints.push_back(entry.fingerprint);
        indexByKey.emplace(std::move(entry.key), meetings.size() - 1);
    }
    meetings_ = std::move(meetings);
    fingerprints_ = std::move(fingerprints);
    indexByKey_ = std::move(indexByKey);
    lastDecodedCount_ = decoded;
    return meetings_;
}

}  // namespace kestu
