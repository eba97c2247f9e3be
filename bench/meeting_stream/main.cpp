// How long the live meeting list takes to deliver the new list after one meeting is saved,
// against the time SQLite alone takes to read the same rows (SELECT * stepping every column).
//
// The library holds 500 meetings, each with a one-hour transcript (about 9,000 words, four
// speakers) and a summary. Prints the medians and, as its last line,
//   stream_delivery_over_raw_read: X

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

namespace {

constexpr int meetingCount = 500;
constexpr int wordsPerMeeting = 9000;
constexpr int repetitions = 9;

Transcript oneHourTranscript(std::mt19937& random)
{
    static const char* vocabulary[] = {"the",     "budget", "we",       "should", "review", "quarter", "numbers",
                                       "and",     "then",   "decide",   "on",     "hiring", "plans",   "for",
                                       "next",    "year",   "because",  "growth", "is",     "slower",  "than",
                                       "planned", "okay",   "agreed",   "let's",  "move",   "forward", "with",
                                       "that",    "item",   "question", "?",      ",",      "."};
    std::uniform_int_distribution<int> word(0, std::size(vocabulary) - 1);
    std::uniform_int_distribution<int> turnLength(12, 60);
    std::uniform_int_distribution<int> speaker(1, 4);
    Transcript transcript;
    const double step = 3600.0 / wordsPerMeeting;
    int written = 0;
    while (written < wordsPerMeeting) {
        TranscriptTurn turn;
        turn.id = UUID::random();
        turn.speakerID = SpeakerID{speaker(random)};
        const int length = std::min(turnLength(random), wordsPerMeeting - written);
        turn.startTime = written * step;
        for (int i = 0; i < length; ++i, ++written) {
            const double start = written * step;
            AttributedWord attributed;
            attributed.word = TimedWord{vocabulary[word(random)], start, start + step * 0.8};
            attributed.attributions.push_back({*turn.speakerID, step * 0.8});
            if (i % 17 == 0) attributed.attributions.push_back({SpeakerID{turn.speakerID->rawValue % 4 + 1}, 0.05});
            turn.words.push_back(std::move(attributed));
        }
        turn.endTime = written * step;
        transcript.turns.push_back(std::move(turn));
    }
    return transcript;
}

DiscussionSummary summaryOf(int index)
{
    DiscussionSummary summary;
    summary.overview = "The team reviewed the quarter's numbers and agreed on next year's hiring plan.";
    summary.keyPoints = {"Growth is slower than planned", "Hiring follows the revised budget", "Review again in May"};
    summary.decisions = {"Freeze two open roles", "Move the launch to the autumn"};
    for (int i = 0; i < 4; ++i) {
        summary.actionItems.push_back(
            DiscussionActionItem{UUID::random(), "Follow-up " + std::to_string(i), "Ada", "next Friday"});
    }
    summary.generatedAt = Date(1'700'000'000 + index);
    summary.providerID = "ollama";
    summary.modelID = "llama3:8b";
    return summary;
}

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
                bytes += sqlite3_column_blob(statement, i) != nullptr;
                bytes += sqlite3_column_bytes(statement, i);
                break;
            case SQLITE_TEXT:
                bytes += sqlite3_column_text(statement, i) != nullptr;
                bytes += sqlite3_column_bytes(statement, i);
                break;
            case SQLITE_FLOAT: bytes += sqlite3_column_double(statement, i) > 0; break;
            default: break;
            }
        }
    }
    sqlite3_finalize(statement);
    const double elapsed = millisecondsSince(start);
    sqlite3_close(db);
    if (rows != meetingCount || bytes == 0) std::fprintf(stderr, "unexpected raw read: %d rows\n", rows);
    return elapsed;
}

}  // namespace

int main()
{
    const auto directory = std::filesystem::temp_directory_path() / ("kestu-meeting-stream-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const auto path = directory / "kestu.sqlite";

    {
        auto database = AppDatabase::open(path);
        SQLiteMeetingRepository repository(database->writer());

        std::mt19937 random(42);
        const Transcript transcript = oneHourTranscript(random);
        // Every meeting has the same transcript: it is encoded once and its row reused.
        const auto buildStart = Clock::now();
        std::vector<MeetingID> ids;
        auto meetingAt = [&](int i) {
            Meeting::Fields fields;
            fields.id = ids[i];
            fields.title = "Meeting " + std::to_string(i);
            fields.startedAt = Date(1'600'000'000.0 + i * 86400.0);
            fields.endedAt = Date(1'600'000'000.0 + i * 86400.0 + 3600);
            fields.duration = 3600;
            fields.status = MeetingStatus::completed;
            fields.recordingAssetName = "recording.m4a";
            fields.transcript = transcript;
            fields.summary = summaryOf(i);
            fields.transcriptionModelID = TranscriptionModelID::parakeetTDTv3;
            fields.transcriptModelID = TranscriptionModelID::parakeetTDTv3;
            fields.transcriptLanguageID = TranscriptionLanguageID::automatic();
            fields.speakerAssignments = {{SpeakerID{1}, PersonID{UUID()}}, {SpeakerID{3}, PersonID{UUID()}}};
            return Meeting(std::move(fields));
        };
        for (int i = 0; i < meetingCount; ++i) ids.push_back(MeetingID::random());
        const MeetingRecord first = MeetingRecord::fromMeeting(meetingAt(0));
        database->writer()->write([&](sqlite::Connection& db) {
            for (int i = 0; i < meetingCount; ++i) {
                MeetingRecord record = first;
                record.id = ids[i].rawValue.uuidString();
                record.title = "Meeting " + std::to_string(i);
                record.startedAt = 1'600'000'000.0 + i * 86400.0;
                record.endedAt = record.startedAt + 3600;
                record.summaryData = encodeJSON(summaryOf(i));
                record.save(db);
            }
        });
        std::printf("library: %d meetings, %zu bytes of transcript JSON each, written in %.0f ms\n", meetingCount,
                    first.transcriptData->size(), millisecondsSince(buildStart));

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
                const bool match = wantedTitle.empty()
                                   || std::any_of(list.begin(), list.end(),
                                                  [&](const Meeting& m) { return m.title() == wantedTitle; });
                if (match && list.size() == meetingCount) {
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
        rawRead(path.string());  // warm the page cache like the stream's first list did
        for (int r = 0; r < repetitions; ++r) {
            raw.push_back(rawRead(path.string()));

            const Meeting changed = meetingAt((r * 37) % meetingCount).withTitle("Renamed " + std::to_string(r));
            {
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
        subscription.cancel();

        const double rawMedian = median(raw);
        const double streamMedian = median(stream);
        std::printf("raw read of every row and column (median of %d): %.1f ms\n", repetitions, rawMedian);
        std::printf("save one meeting until the stream delivers the new list (median of %d): %.1f ms\n", repetitions,
                    streamMedian);
        std::printf("stream_delivery_over_raw_read: %.2f\n", streamMedian / rawMedian);
    }
    std::filesystem::remove_all(directory);
    return 0;
}
