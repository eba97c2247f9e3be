// What the library views cost, one run:
// - the sidebar's search over bench/meeting_stream's 500-meeting library (one-hour transcripts and
//   summaries, every other meeting in other languages) with a query that matches nothing. Done
//   afresh, against a plain byte search that makes the same texts:
//     search_over_plain_scan: X   (goal ≤ 4; both find nothing)
//   and as the sidebar runs it while the user types (each meeting's folded texts kept from the
//   search before), against a byte search of the texts made beforehand:
//     search_over_plain_scan_of_made_texts: Z   (goal ≤ 2)
// - one accurate seek of the GStreamer player in a one-hour recording (silent sink), against one
//   frame at 60 Hz (every step of a drag on the position bar seeks):
//     seek_over_frame: Y          (goal ≤ 0.5)
#include "MeetingLibraryFixture.h"

#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Audio/MeetingAudioPlaying.h"
#include "kestu/Library/MeetingSearch.h"
#include "kestu/Library/MeetingSections.h"
#include "kestu/Model/Transcript.h"
#include "platform/media/AacFileWriter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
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
    const double seek = seekRatio();
    std::printf("search_over_plain_scan: %.2f\n", search);
    std::printf("seek_over_frame: %.2f\n", seek);
    return 0;
}
