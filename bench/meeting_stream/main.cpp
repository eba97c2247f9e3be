// How long the live meeting list takes to deliver the new list after one meeting is saved,
// against the time SQLite alone takes to read the same rows (SELECT * stepping every column).
//
// The library holds 500 meetings, each with a one-hour transcript (about 9,000 words, four
// speakers) and a summary. Prints the medians and, as its last line,
//   stream_delivery_over_raw_read: X

#include "MeetingLibraryFixture.h"

#include "kestu/Model/JSONCoder.h"
#include "kestu/Storage/AppDatabase.h"
#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/SQLite/Connection.h"
#include "kestu/Storage/SQLiteMeetingRepository.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace kestu;
using Clock = std::chrono::steady_clock;
using bench::meetingCount;

namespace {

// With nine samples the median is the fifth smallest.
constexpr int repetitions = 9;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// SQLite alone: every row of the table, every column materialised.
double rawRead(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    // The clock starts after the open, so it times the statement's preparation, its stepping and
    // its finalisation, but not the open or close of the file.
    const auto start = Clock::now();
    sqlite3_prepare_v2(db, "SELECT * FROM meeting ORDER BY startedAt DESC", -1, &statement, nullptr);
    std::size_t bytes = 0;
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        const int columns = sqlite3_column_count(statement);
        for (int i = 0; i < columns; ++i) {
            switch (sqlite3_column_type(statement, i)) {
            case SQLITE_BLOB:
                // Adding 1 for a non-null pointer, on top of the length, makes each value fetched
                // count toward the total, which is later checked to be non-zero.
                bytes += sqlite3_column_blob(statement, i) != nullptr;
                bytes += sqlite3_column_bytes(statement, i);
                break;
            case SQLITE_TEXT:
                bytes += sqlite3_column_text(statement, i) != nullptr;
                bytes += sqlite3_column_bytes(statement, i);
                break;
            // Doubles count only when positive. Integers and NULLs are not read.
            case SQLITE_FLOAT: bytes += sqlite3_column_double(statement, i) > 0; break;
            default: break;
            }
        }
    }
    sqlite3_finalize(statement);
    const double elapsed = millisecondsSince(start);
    sqlite3_close(db);
    // The result is reported even when wrong; the warning flags a table without the full 500 rows
    // or with nothing read.
    if (rows != meetingCount || bytes == 0) std::fprintf(stderr, "unexpected raw read: %d rows\n", rows);
    return elapsed;
}

}  // namespace

int main()
{
    // The process ID in the name keeps runs at the same time from sharing a file.
    const auto directory = std::filesystem::temp_directory_path() / ("kestu-meeting-stream-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const auto path = directory / "kestu.sqlite";

    {
        auto database = AppDatabase::open(path);
        SQLiteMeetingRepository repository(database->writer());

        const auto buildStart = Clock::now();
        // The time printed includes making and encoding the two transcripts and every summary.
        const bench::MeetingLibraryFixture library = bench::MeetingLibraryFixture::write(*database);
        const auto& first = library.firstRecord;
        auto meetingAt = [&](int i) { return library.meetingAt(i); };
        std::printf("library: %d meetings, %zu bytes of transcript JSON each, written in %.0f ms\n", meetingCount,
                    first.transcriptData->size(), millisecondsSince(buildStart));

        // These are shared between the list callback and the waiting code, and every access takes
        // the mutex.
        std::mutex mutex;
        std::condition_variable delivered;
        std::string wantedTitle;
        Clock::time_point deliveredAt;
        bool arrived = false;
        std::size_t lists = 0;
        const auto subscribeStart = Clock::now();
        auto subscription = repository.observeMeetings(
            [&](const std::vector<Meeting>& list) {
                const auto now = Clock::now();
                std::lock_guard lock(mutex);
                ++lists;
                // An empty wantedTitle accepts the first full list. After that, only a list that
                // holds the renamed title and all 500 meetings counts.
                const bool match = wantedTitle.empty()
                                   || std::any_of(list.begin(), list.end(),
                                                  [&](const Meeting& m) { return m.title() == wantedTitle; });
                if (match && list.size() == meetingCount) {
                    // The time is taken before the lock, so time spent waiting for the mutex is
                    // not counted.
                    deliveredAt = now;
                    arrived = true;
                    delivered.notify_all();
                }
            },
            [](const MeetingFailure& failure) { std::fprintf(stderr, "stream failed: %s\n", failure.what()); });
        {
            std::unique_lock lock(mutex);
            delivered.wait(lock, [&] { return arrived; });
        }
        std::printf("first list (every row decoded): %.0f ms\n", millisecondsSince(subscribeStart));

        std::vector<double> raw, stream;
        // This first read is discarded so that the timed reads, like the stream after its first
        // list, find the file's pages already loaded.
        rawRead(path.string());  // warm the page cache like the stream's first list did
        for (int r = 0; r < repetitions; ++r) {
            raw.push_back(rawRead(path.string()));

            // Indices 0, 37, 74 up to 296 give nine distinct meetings. A "Renamed" title matches
            // no stored "Meeting" title, so only a list made after this save can match.
            const Meeting changed = meetingAt((r * 37) % meetingCount).withTitle("Renamed " + std::to_string(r));
            {
                // The wanted title is set and the flag cleared before the save, so a delivery that
                // comes quickly cannot be missed or confused with an earlier one.
                std::lock_guard lock(mutex);
                wantedTitle = changed.title();
                arrived = false;
            }
            const auto start = Clock::now();
            repository.saveMeeting(changed);
            std::unique_lock lock(mutex);
            delivered.wait(lock, [&] { return arrived; });
            stream.push_back(std::chrono::duration<double, std::milli>(deliveredAt - start).count());
        }
        // The subscription is cancelled while the repository and database are still in scope.
        subscription.cancel();

        const double rawMedian = median(raw);
        const double streamMedian = median(stream);
        std::printf("raw read of every row and column (median of %d): %.1f ms\n", repetitions, rawMedian);
        std::printf("save one meeting until the stream delivers the new list (median of %d): %.1f ms\n", repetitions,
                    streamMedian);
        std::printf("stream_delivery_over_raw_read: %.2f\n", streamMedian / rawMedian);
    }
    // The directory is removed only after the database's scope has closed.
    std::filesystem::remove_all(directory);
    return 0;
}
