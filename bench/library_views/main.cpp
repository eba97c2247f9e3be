// What the library views cost, one run:
// - the sidebar's search over bench/meeting_stream's 500-meeting library (one-hour transcripts and
//   summaries, every other meeting in other languages) with a query that matches nothing. Done
//   afresh, against a plain byte search that makes the same texts:
//     search_over_plain_scan: X   (goal ≤ 4; both find nothing)
//   and as the sidebar runs it while the user types (each meeting's folded texts kept from the
//   search before), against a byte search of the texts made beforehand:
//     search_over_plain_scan_of_made_texts: Z   (goal ≤ 2)
// - the first search after a start of a 2,000-meeting library (5,000 words a meeting, every other
//   meeting in other languages) as the program lists it from its database (transcripts unread),
//   against a later search, and the heap that the list and the search hold after it against the
//   database file's size:
//     search_first_after_start_2000_over_later: F   (goal ≤ 2)
//     search_memory_2000_over_database_bytes: M     (goal ≤ 0.5)
// - one accurate seek of the GStreamer player in a one-hour recording (silent sink), against one
//   frame at 60 Hz (every step of a drag on the position bar seeks):
//     seek_over_frame: Y          (goal ≤ 0.5)
#include "MeetingLibraryFixture.h"

#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Audio/MeetingAudioPlaying.h"
#include "kestu/Library/MeetingSearch.h"
#include "kestu/Library/MeetingSections.h"
#include "kestu/Model/Transcript.h"
#include "kestu/Storage/MeetingListFetcher.h"
#include "kestu/Storage/SQLite/DatabaseWriter.h"
#include "platform/media/AacFileWriter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

using namespace kestu;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The same texts in the same order as the search, compared byte by byte with the raw query.
bool plainContains(const Meeting& meeting, const std::vector<Person>& people, std::string_view query) {
    auto has = [&](std::string_view text) { return text.find(query) != std::string_view::npos; };
    if (has(meeting.title())) return true;
    if (const auto& transcript = meeting.transcript()) {
        for (const TranscriptTurn& turn : transcript->turns) {
            const std::string label =
                turn.speakerID ? "Speaker " + std::to_string(turn.speakerID->rawValue) : std::string("Unknown Speaker");
            if (has(label)) return true;
            if (turn.speakerID) {
                if (const auto personID = meeting.assignedPersonID(*turn.speakerID)) {
                    for (const Person& person : people) {
                        if (person.id() == *personID) {
                            if (has(person.fullName())) return true;
                            break;
                        }
                    }
                }
            }
            if (has(turn.text())) return true;
        }
    }
    if (const auto& summary = meeting.summary()) {
        if (has(summary->overview)) return true;
        for (const auto& text : summary->keyPoints) if (has(text)) return true;
        for (const auto& text : summary->decisions) if (has(text)) return true;
        for (const auto& item : summary->actionItems) {
            if (has(item.task)) return true;
            if (item.assignee && has(*item.assignee)) return true;
            if (item.dueDate && has(*item.dueDate)) return true;
        }
    }
    return false;
}

double searchRatio() {
    const auto library =
        bench::MeetingLibraryFixture::make(bench::meetingCount, bench::wordsPerMeeting, /*mixedLanguages=*/true);
    std::vector<Meeting> meetings;
    for (int i = 0; i < bench::meetingCount; ++i) meetings.push_back(library.meetingAt(i));
    const std::vector<Person> people{Person::create(PersonID{UUID()}, "Ada Lovelace")};
    const std::string query = "zqxj wvk";
    const auto calendar = MeetingCalendar::current();
    const Date now = Date::now();

    // The texts as they are searched, made once: the scan below only compares bytes.
    std::vector<std::string> texts;
    for (const Meeting& meeting : meetings) {
        texts.push_back(meeting.title());
        for (const TranscriptTurn& turn : meeting.transcript()->turns) {
            texts.push_back(turn.speakerID ? "Speaker " + std::to_string(turn.speakerID->rawValue) : "Unknown Speaker");
            texts.push_back(turn.text());
        }
        const auto& summary = *meeting.summary();
        texts.push_back(summary.overview);
        for (const auto& text : summary.keyPoints) texts.push_back(text);
        for (const auto& text : summary.decisions) texts.push_back(text);
        for (const auto& item : summary.actionItems) {
            texts.push_back(item.task);
            if (item.assignee) texts.push_back(*item.assignee);
            if (item.dueDate) texts.push_back(*item.dueDate);
        }
    }

    MeetingSearchIndex index;
    auto start = Clock::now();
    std::size_t kept = index.sectionedMeetingIndices(meetings, people, query, now, calendar)->size();
    const double firstKept = milliseconds(start);

    std::vector<double> search, plain, bytes, keptSearch;
    std::size_t found = 0, plainFound = 0;
    for (int round = 0; round < 7; ++round) {
        start = Clock::now();
        kept += index.sectionedMeetingIndices(meetings, people, query, now, calendar)->size();
        keptSearch.push_back(milliseconds(start));
        start = Clock::now();
        found = sectionedMeetings(meetings, people, query, now, calendar).size();
        search.push_back(milliseconds(start));
        start = Clock::now();
        plainFound = 0;
        for (const Meeting& meeting : meetings) plainFound += plainContains(meeting, people, query) ? 1 : 0;
        plain.push_back(milliseconds(start));
        start = Clock::now();
        std::size_t hits = 0;
        for (const std::string& text : texts) hits += text.find(query) != std::string::npos ? 1 : 0;
        bytes.push_back(milliseconds(start));
        plainFound += hits;
    }
    std::printf("search of %d meetings: sectionedMeetings %.1f ms; plain byte search making the same texts %.1f ms; "
                "byte search of the texts made beforehand %.1f ms (found %zu and %zu)\n",
                bench::meetingCount, median(search), median(plain), median(bytes), found, plainFound);
    {
        std::vector<double> blank;
        for (int round = 0; round < 5; ++round) {
            auto start = Clock::now();
            const auto listed = sectionedMeetingIndices(meetings, people, "", now, calendar);
            blank.push_back(milliseconds(start));
            if (listed.size() != meetings.size()) std::printf("warning: a blank query lists every meeting\n");
        }
        std::printf("blank query, as the sidebar's model lists it (sort and sections): %.2f ms\n", median(blank));
    }
    std::printf("the sidebar's search: %.1f ms the first time (folding every meeting), then %.2f ms (median of 7)\n",
                firstKept, median(keptSearch));
    std::printf("search_over_plain_scan_of_made_texts: %.2f\n", median(keptSearch) / median(bytes));
    if (found != 0 || plainFound != 0 || kept != 0) std::printf("warning: the query was expected to match nothing\n");
    return median(search) / median(plain);
}

double heapInUse() {
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd);
}

// The search of a library as a start of the program finds it. Returns the first search over a
// later one, and the heap held over the database file's size.
std::pair<double, double> startSearchRatios() {
    constexpr int meetings = 2000, words = 5000;
    const auto root = std::filesystem::temp_directory_path() / ("kestu-bench-stored-search-" + std::to_string(::getpid()));
    const auto path = root / "kestu.sqlite";
    std::filesystem::create_directories(root);
    {
        auto database = AppDatabase::open(path);
        bench::MeetingLibraryFixture::write(*database, meetings, words, /*mixedLanguages=*/true);
    }
    const double databaseBytes = static_cast<double>(std::filesystem::file_size(path));
    const auto calendar = MeetingCalendar::current();
    const Date now = Date::now();
    const std::vector<Person> people{Person::create(PersonID{UUID()}, "Ada Lovelace")};
    // Only titles hold these ("Meeting 199", "Meeting 1990" ... "Meeting 1999" for the first), so
    // every transcript is searched.
    const char* const queries[] = {"Meeting 199", "Meeting 19", "meeting 1", "zqxj wvk", "Meeting 7"};

    malloc_trim(0);
    const double heapBefore = heapInUse();
    double first = 0, held = 0;
    std::vector<double> later;
    {
        auto database = AppDatabase::open(path);
        MeetingListFetcher fetcher(database->writer());
        const std::vector<Meeting> listed =
            database->writer()->read([&](sqlite::Connection& db) { return fetcher.fetch(db); });
        MeetingSearchIndex index;
        auto start = Clock::now();
        const std::size_t found = index.sectionedMeetingIndices(listed, people, queries[0], now, calendar)->size();
        first = milliseconds(start);
        if (found != 11) std::printf("warning: the first query found %zu meetings, not 11\n", found);
        for (int round = 0; round < 3; ++round) {
            for (const char* query : queries) {
                start = Clock::now();
                index.sectionedMeetingIndices(listed, people, query, now, calendar);
                later.push_back(milliseconds(start));
            }
        }
        malloc_trim(0);
        held = heapInUse() - heapBefore;
    }
    std::filesystem::remove_all(root);
    std::printf("search of %d meetings of %d words in a database of %.2f GB, as a start lists them: first %.1f ms, "
                "later %.1f ms (median of %zu); heap held with the list and the search %.1f MB\n",
                meetings, words, databaseBytes / 1e9, first, median(later), later.size(), held / 1e6);
    return {first / median(later), held / databaseBytes};
}

double seekRatio() {
    const auto root = std::filesystem::temp_directory_path() / ("kestu-bench-seek-" + std::to_string(::getpid()));
    MeetingAssetStore store(root);
    const MeetingID id = MeetingID::random();
    store.prepareMeetingFolder(id);
    {
        // One hour of a quiet tone, written a minute at a time.
        constexpr double rate = 16000;
        std::vector<float> minute(static_cast<std::size_t>(rate * 60));
        for (std::size_t i = 0; i < minute.size(); ++i)
            minute[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
        platform::media::AacFileWriter writer(store.meetingFolder(id) / MeetingAssetStore::recordingFileName, rate);
        for (int m = 0; m < 60; ++m) writer.write(minute);
        writer.finish();
    }
    double result = NAN;
    {
        GStreamerMeetingAudioPlayer player(store, "fakesink");
        const auto loaded = player.load(id);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> position(0, loaded.duration);
        std::vector<double> seeks;
        for (int i = 0; i < 60; ++i) {
            const double target = position(random);
            const auto start = Clock::now();
            player.seek(target);
            seeks.push_back(milliseconds(start));
            const double reached = player.playbackSnapshot().currentTime;
            if (std::abs(reached - target) > 0.1) std::printf("warning: seek to %.2f s reached %.2f s\n", target, reached);
        }
        std::printf("recording of %.0f s: median accurate seek %.2f ms, 60 Hz frame %.2f ms\n", loaded.duration,
                    median(seeks), 1000.0 / 60);
        result = median(seeks) / (1000.0 / 60);
    }
    std::filesystem::remove_all(root);
    return result;
}

} // namespace

int main() {
    const double search = searchRatio();
    const auto [firstOverLater, heldOverDatabase] = startSearchRatios();
    const double seek = seekRatio();
    std::printf("search_over_plain_scan: %.2f\n", search);
    std::printf("search_first_after_start_2000_over_later: %.2f\n", firstOverLater);
    std::printf("search_memory_2000_over_database_bytes: %.2f\n", heldOverDatabase);
    std::printf("seek_over_frame: %.2f\n", seek);
    return 0;
}
