#include "kestu/Storage/MeetingListFetcher.h"

#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/SQLite/Connection.h"

#include <sqlite3.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>
#include <memory>
#include <optional>
#include <system_error>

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

/// Converts rows to meetings on several threads. The first conversion is the longest one
/// (every transcript of the library); later ones usually convert a single row on the caller's
/// thread. Failures are kept per row, so the caller reports the first row's in table order.
class ParallelDecoder {
public:
    struct Job {
        MeetingRecord record;
        std::optional<Meeting>* result;
        std::exception_ptr* failure;
    };

    void add(Job job)
    {
        jobs_.push_back(std::move(job));
        if (jobs_.size() >= batchSize()) flush();
    }

    void flush()
    {
        if (jobs_.empty()) return;
        const std::size_t workers = std::min<std::size_t>(threadCount(), jobs_.size());
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i = next++; i < jobs_.size(); i = next++) {
                try {
                    *jobs_[i].result = jobs_[i].record.toMeeting();
                } catch (...) {
                    *jobs_[i].failure = std::current_exception();
                    failed_ = true;
                }
            }
        };
        std::vector<std::thread> helpers;
        helpers.reserve(workers);
        for (std::size_t i = 1; i < workers; ++i) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                // No thread to spare (a process limit): the threads that did start, and this
                // one, convert the rest.
                break;
            }
        }
        work();
        for (auto& helper : helpers) helper.join();
        jobs_.clear();
    }

    /// Whether a flushed row failed to convert.
    bool failed() const noexcept { return failed_; }

private:
    static std::size_t threadCount()
    {
        return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    }
    // Bounds the copied rows held at once while keeping every thread busy.
    static std::size_t batchSize() { return threadCount() * 4; }

    std::vector<Job> jobs_;
    std::atomic<bool> failed_{false};
};

}  // namespace

const std::vector<Meeting>& MeetingListFetcher::fetch(sqlite::Connection& db)
{
    struct Entry {
        std::string key;
        Fingerprint fingerprint;
        std::optional<std::size_t> previousIndex;
        std::optional<Meeting> decoded;
        std::exception_ptr failure;
    };
    // Stable addresses: the decoder writes into entries while more are added.
    std::deque<Entry> entries;
    HashState hash;
    std::size_t decoded = 0;
    std::vector<bool> taken(meetings_.size(), false);
    ParallelDecoder decoder;

    auto firstFailure = [&]() -> std::exception_ptr {
        for (const auto& entry : entries) {
            if (entry.failure) return entry.failure;
        }
        return nullptr;
    };

    try {
        db.forEachRow("SELECT * FROM meeting ORDER BY startedAt DESC", {}, [&](const sqlite::Row& row) {
            Entry& entry = entries.emplace_back();
            const int idIndex = row.columnIndex("id");
            const std::string_view id = row.bytesAt(idIndex);
            entry.key.reserve(id.size() + 1);
            entry.key.push_back(static_cast<char>(row.storageClassAt(idIndex)));
            entry.key.append(id);
            entry.fingerprint = fingerprintOf(row, hash.state);
            if (const auto found = indexByKey_.find(entry.key); found != indexByKey_.end()
                                                                && fingerprints_[found->second] == entry.fingerprint
                                                                && !taken[found->second]) {
                entry.previousIndex = found->second;
                taken[found->second] = true;
            } else {
                decoder.add({MeetingRecord::fromRow(row), &entry.decoded, &entry.failure});
                ++decoded;
                // The fetch fails anyway: stop reading.
                if (decoder.failed()) std::rethrow_exception(firstFailure());
            }
        });
    } catch (...) {
        // A row that could not even be read: a failure of an earlier row still comes first.
        decoder.flush();
        if (auto earlier = firstFailure()) std::rethrow_exception(earlier);
        throw;
    }
    decoder.flush();
    if (auto failure = firstFailure()) std::rethrow_exception(failure);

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
