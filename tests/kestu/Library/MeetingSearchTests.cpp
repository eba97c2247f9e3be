/*
 * Checks the cached meeting search index against sectionedMeetingIndices run afresh, over a
 * library and list of people that change between searches. Further tests check that an unread
 * transcript is read and folded once without being kept by its meeting, and that a cancel callback
 * which already returns true yields no result. The worker tests submit requests tagged with
 * generations and record which ones the callback answers. A mutex held by the test blocks the
 * first search's transcript read, so that later requests queue behind it.
 */
#include "kestu/Library/MeetingSearch.h"

#include "kestu/Model/DiscussionSummary.h"
#include "kestu/Model/Transcript.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace kestu {
namespace {

// Builds a turn with a fresh id. A null speaker leaves speakerID unset, and each word gets no
// attributions.
TranscriptTurn turn(std::optional<std::int64_t> speaker, const std::vector<std::string>& words) {
    TranscriptTurn result{.id = UUID::random()};
    if (speaker) result.speakerID = SpeakerID{*speaker};
    for (const auto& word : words) result.words.push_back({.word = {.text = word}, .attributions = {}});
    return result;
}

// A completed meeting with a random id, so two meetings built with the same title are still
// distinct.
Meeting meeting(const std::string& title, double startedAt, std::optional<Transcript> transcript = std::nullopt) {
    return Meeting({.id = MeetingID::random(), .title = title, .startedAt = Date(startedAt),
                    .status = MeetingStatus::completed, .transcript = std::move(transcript)});
}

// A library and people whose search results the cached search must reproduce as they change.
class CachedSearchTest : public ::testing::Test {
protected:
    // The library spans titles, transcript words, speaker labels with and without an assigned
    // person, a summary's overview and action item, accented Latin, Japanese and Korean text.
    // Together these give the queries below something of each kind to read.
    void SetUp() override {
        ana = Person::create(PersonID::random(), "Ana Lima");
        bo = Person::create(PersonID::random(), "Bo Ærø");
        people = {ana, bo};
        library = {
            meeting("Café planning", 50, Transcript{{turn(1, {"budget", "review"}), turn(2, {"ok", "then"})}}),
            meeting("Standup", 40, Transcript{{turn(12, {"Grüße", "aus", "Köln"}), turn(std::nullopt, {"hm"})}})
                .withSpeakerAssignments({{SpeakerID{12}, ana.id()}}),
            meeting("Board", 30).withSummary(DiscussionSummary{.overview = "Quarterly numbers",
                                                               .actionItems = {{.id = UUID::random(),
                                                                                .task = "Draft memo",
                                                                                .assignee = "Jörg"}}}),
            meeting("日本語の会議", 20, Transcript{{turn(3, {"東京", "で", "会い", "ましょう"})}})
                .withSpeakerAssignments({{SpeakerID{3}, bo.id()}}),
            meeting("회의", 10, Transcript{{turn(5, {"다음", "주", "예산"})}}),
        };
    }

    // The cached search and the search afresh agree on `query`.
    void expectSameResults(const std::string& context) {
        // Every query uses the same Date(100) and UTC calendar on both sides, so any difference
        // between the two results comes from the cache.
        const auto calendar = MeetingCalendar::withTimeZone("UTC");
        for (const char* query : {"", "  ", "speaker 1", "SPEAKER 12", "unknown", "ana", "aero", "ærø", "bo ærø",
                                  "budget", "review ok", "reviewok", "grusse", "köln", "quarterly", "jorg", "memo",
                                  "東京", "会議", "회의", "회", "ㅎ", "예산", "cafe", "planning budget", "nothing"}) {
            const auto cached = index.sectionedMeetingIndices(library, people, query, Date(100), calendar);
            // With no cancel callback given, the cached search is expected to answer every time.
            ASSERT_TRUE(cached.has_value());
            EXPECT_EQ(*cached, sectionedMeetingIndices(library, people, query, Date(100), calendar))
                << context << ", query: " << query;
        }
    }

    // A single index lives through all the changes of a test, so folded texts that go stale after
    // a change show up as a mismatch with the fresh search.
    MeetingSearchIndex index;
    // Placeholders that SetUp replaces.
    Person ana = Person::create(PersonID::random(), "x");
    Person bo = Person::create(PersonID::random(), "x");
    std::vector<Person> people;
    std::vector<Meeting> library;
};

TEST_F(CachedSearchTest, FindsWhatASearchAfreshFindsAsTheLibraryAndThePeopleChange) {
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    // The changes build on each other in this order, and the results are compared after each one.
    // They cover a title, a transcript, a summary and an assignment, a renamed, removed or
    // repeated person, and a removed, added or duplicated meeting id.
    const std::vector<Change> changes = {
        {"first search", [] {}},
        {"a title", [&] { library[0] = library[0].withTitle("Budget review"); }},
        {"a transcript", [&] { library[1] = library[1].withTranscript(Transcript{{turn(1, {"nothing", "else"})}}); }},
        {"a summary", [&] { library[2] = library[2].withSummary(std::nullopt); }},
        {"an assignment", [&] { library[0] = library[0].withSpeakerAssignments({{SpeakerID{2}, bo.id()}}); }},
        {"a person's name", [&] { people[1] = Person::create(bo.id(), "Bö Olsen"); }},
        {"a person gone", [&] { people.erase(people.begin()); }},
        {"the same person twice", [&] { people.push_back(Person::create(bo.id(), "Another name")); }},
        {"a meeting gone", [&] { library.erase(library.begin() + 1); }},
        {"a meeting added", [&] { library.push_back(meeting("Ana's retro", 60, Transcript{{turn(9, {"Lima"})}})); }},
        {"two meetings of one id", [&] { library.push_back(library[0].withTitle("Same id, other title")); }},
    };
    for (const Change& change : changes) {
        change.apply();
        expectSameResults(change.name);
    }
}

TEST_F(CachedSearchTest, AQueryIsFoundInsideOneTextOnly) {
    // A turn's words are one text.
    const auto calendar = MeetingCalendar::withTimeZone("UTC");
    // Maps result indices back to titles. found.value() throws if the search gave no result.
    auto titlesOf = [&](const char* query) {
        std::vector<std::string> titles;
        const auto found = index.sectionedMeetingIndices(library, people, query, Date(100), calendar);
        for (const auto& entry : found.value()) titles.push_back(library[entry.index].title());
        return titles;
    };
    // "ok then" lies inside the second turn of "Café planning", so that meeting is found. "review
    // ok" and "reviewok" would need the end of the first turn joined to the start of the second,
    // so they match nothing.
    EXPECT_EQ(titlesOf("ok then"), std::vector<std::string>{"Café planning"});
    // The end of the first turn and the start of the second are in two texts.
    EXPECT_EQ(titlesOf("reviewok"), std::vector<std::string>{});
    EXPECT_EQ(titlesOf("review ok"), std::vector<std::string>{});
    // The title and the first label are two texts as well.
    EXPECT_EQ(titlesOf("planningspeaker"), std::vector<std::string>{});
}

TEST_F(CachedSearchTest, AnUnreadTranscriptIsFoldedOnceAndNotKeptByItsMeeting) {
    std::atomic<int> reads{0};
    // A meeting whose transcript is unread until its loader runs; the loader counts its calls.
    const Meeting stored(Meeting::Fields{.id = MeetingID::random(), .title = "Stored", .startedAt = Date(70)},
                         SharedTranscript::unread([&]() -> std::optional<Transcript> {
                             ++reads;
                             return Transcript{{turn(1, {"archived", "words"})}};
                         }));
    library.push_back(stored);
    const auto calendar = MeetingCalendar::withTimeZone("UTC");
    for (const char* query : {"archived", "words", "nothing"}) {
        const auto found = index.sectionedMeetingIndices(library, people, query, Date(100), calendar);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size(), std::string(query) == "nothing" ? 0u : 1u) << query;
    }
    // Three searches read the transcript once between them. The meeting's shared transcript still
    // reports unread afterwards, so the index holds the folded words without loading the
    // transcript into the meeting.
    EXPECT_EQ(reads.load(), 1);
    EXPECT_FALSE(library.back().sharedTranscript().isRead());

    // A stored transcript that cannot be read leaves the meeting to its other texts.
    library.back() = Meeting(Meeting::Fields{.id = stored.id(), .title = "Damaged", .startedAt = Date(70)},
                             SharedTranscript::unread([]() -> std::optional<Transcript> { throw std::runtime_error("bad"); }));
    // The title still matches although the transcript fails to load.
    EXPECT_EQ(index.sectionedMeetingIndices(library, people, "damaged", Date(100), calendar)->size(), 1u);
    // The words folded from the earlier transcript are not reused for the replaced meeting, even
    // though the id is the same.
    EXPECT_EQ(index.sectionedMeetingIndices(library, people, "archived", Date(100), calendar)->size(), 0u);
}

// Folding ahead leaves nothing for the first search to read or fold.
TEST_F(CachedSearchTest, AFirstSearchAfterPreparingReadsNothing) {
    std::atomic<int> reads{0};
    library.push_back(Meeting(Meeting::Fields{.id = MeetingID::random(), .title = "Stored", .startedAt = Date(70)},
                              SharedTranscript::unread([&]() -> std::optional<Transcript> {
                                  ++reads;
                                  return Transcript{{turn(1, {"archived", "words"})}};
                              })));
    const auto calendar = MeetingCalendar::withTimeZone("UTC");
    // A cancel callback that already returns true stops the preparation before the first meeting,
    // so nothing is read. The second prepare, without a callback, reads the transcript exactly
    // once.
    index.prepare(library, people, [] { return true; });
    EXPECT_EQ(reads.load(), 0) << "given up before the first meeting";
    index.prepare(library, people);
    EXPECT_EQ(reads.load(), 1);
    const auto found = index.sectionedMeetingIndices(library, people, "archived", Date(100), calendar);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
    EXPECT_EQ(reads.load(), 1) << "the search found the folded texts ready";
}

TEST_F(CachedSearchTest, ASearchThatIsNoLongerWantedGivesNothing) {
    const auto calendar = MeetingCalendar::withTimeZone("UTC");
    // A search cancelled before it starts gives an empty optional rather than an empty list.
    EXPECT_FALSE(index.sectionedMeetingIndices(library, people, "budget", Date(100), calendar, [] { return true; }));
    // What the given-up search folded is kept; the next search completes.
    EXPECT_EQ(index.sectionedMeetingIndices(library, people, "budget", Date(100), calendar)->size(), 1u);
}

// Assigning one calendar to another must carry the time zone along. 1778455800 is 23:30 UTC, which
// is 08:30 on the next day in Tokyo (UTC+9). Tokyo's midnight is 1778425200, 30600 s (8.5 h)
// earlier, while UTC's midnight is 84600 s (23.5 h) earlier. The copied-from tokyo calendar must
// stay unchanged.
TEST(MeetingCalendarTest, AnAssignedCalendarTakesTheOthersDays) {
    MeetingCalendar calendar = MeetingCalendar::withTimeZone("UTC");
    const MeetingCalendar tokyo = MeetingCalendar::withTimeZone("Asia/Tokyo");
    const Date lateEvening(1778455800);  // 2026-05-10 23:30 UTC, the 11th in Tokyo
    calendar = tokyo;
    EXPECT_EQ(calendar.startOfDay(lateEvening), Date(1778425200));  // 2026-05-10 15:00 UTC
    calendar = MeetingCalendar::withTimeZone("UTC");
    EXPECT_EQ(calendar.startOfDay(lateEvening), Date(1778371200));
    EXPECT_EQ(tokyo.startOfDay(lateEvening), Date(1778425200));
}

TEST(MeetingSearchWorkerTest, TheNewestRequestIsAnsweredAndOlderOnesThatWaitAreNot) {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::uint64_t> generations;
    std::vector<std::size_t> sizes;
    // The first search's transcript holds the worker until released, so later requests queue.
    std::mutex gate;
    // The test holds the gate from the start. The first meeting's loader blocks on it, which keeps
    // request 1 running in the worker while requests 2 and 3 arrive.
    std::unique_lock closed(gate);
    std::atomic<bool> reading{false};
    auto library = std::make_shared<std::vector<Meeting>>(std::vector<Meeting>{
        Meeting(Meeting::Fields{.id = MeetingID::random(), .title = "Held", .startedAt = Date(1)},
                SharedTranscript::unread([&]() -> std::optional<Transcript> {
                    reading = true;
                    std::lock_guard wait(gate);
                    return Transcript{{turn(1, {"alpha"})}};
                })),
        meeting("Beta", 2, Transcript{{turn(2, {"beta"})}})});
    auto people = std::make_shared<const std::vector<Person>>();
    MeetingSearchWorker worker([&](std::uint64_t generation, std::vector<SectionedMeetingIndex> result) {
        std::lock_guard lock(mutex);
        generations.push_back(generation);
        sizes.push_back(result.size());
        answered.notify_all();
    });
    auto request = [&](std::uint64_t generation, const char* query) {
        worker.submit({generation, library, people, query, Date(100), MeetingCalendar::withTimeZone("UTC")});
    };
    request(1, "alpha");
    while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    request(2, "beta");
    request(3, "alpha");
    // Opening the gate lets the loader return. Request 3 is the newest by then, so request 1 is
    // given up for it, and request 2, which never started, is not answered.
    closed.unlock();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, kestu::testing::generousDeadline, [&] { return !generations.empty(); }));
    }
    // A fourth request after the first answer checks that the worker keeps serving. "alpha"
    // matches only "Held" and "beta" matches only "Beta", so each answer holds one meeting.
    worker.submit({4, library, people, "beta", Date(100), MeetingCalendar::withTimeZone("UTC")});
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, kestu::testing::generousDeadline, [&] { return generations.size() == 2; }));
    // The first search was given up for the third request; the second never ran.
    EXPECT_EQ(generations, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1}));
}

// A preparation is never answered; the search after it reads no transcript again.
TEST(MeetingSearchWorkerTest, APreparationFoldsAheadWithoutAnAnswer) {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::uint64_t> generations;
    std::atomic<int> reads{0};
    auto library = std::make_shared<std::vector<Meeting>>(std::vector<Meeting>{
        Meeting(Meeting::Fields{.id = MeetingID::random(), .title = "Stored", .startedAt = Date(1)},
                SharedTranscript::unread([&]() -> std::optional<Transcript> {
                    ++reads;
                    return Transcript{{turn(1, {"alpha"})}};
                }))});
    auto people = std::make_shared<const std::vector<Person>>();
    MeetingSearchWorker worker([&](std::uint64_t generation, std::vector<SectionedMeetingIndex>) {
        std::lock_guard lock(mutex);
        generations.push_back(generation);
        answered.notify_all();
    });
    // A preparation with an empty query; with prepareOnly set it is expected to produce no
    // callback.
    MeetingSearchWorker::Request preparation{1, library, people, "", Date(100), MeetingCalendar::withTimeZone("UTC")};
    preparation.prepareOnly = true;
    worker.submit(std::move(preparation));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(reads.load(), 1) << "the preparation read the transcript";
    worker.submit({2, library, people, "alpha", Date(100), MeetingCalendar::withTimeZone("UTC")});
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return !generations.empty(); }));
    // Only the search is answered, and it finds the folded text without calling the loader a
    // second time.
    EXPECT_EQ(generations, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace kestu
