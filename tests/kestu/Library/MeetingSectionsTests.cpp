/*
 * Checks how meetings are grouped into the Today, Yesterday, Previous 7 Days and Earlier sections,
 * and how a search query filters them. Each test builds Meeting values with small helpers. It
 * passes them to sectionedMeetings along with a people list, a query, a fixed now and a
 * MeetingCalendar for a named time zone, then compares the titles or section IDs it gets back. The
 * search cases cover trimming, folding of case, accents and Hangul, speaker labels, assigned
 * people's names and summary fields, plus what is left unsearched. The calendar cases cover days
 * shortened or doubled by clock changes, and a calendar that reads the TZ variable at each call.
 */
#include "kestu/Library/MeetingSections.h"

#include "kestu/Model/DiscussionSummary.h"
#include "kestu/Model/Transcript.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestu {
namespace {

// A string that does not parse fails the current test, then yields a default Date so the caller
// can carry on.
Date at(const char* iso) {
    const auto date = Date::fromISO8601(iso);
    EXPECT_TRUE(date.has_value()) << iso;
    return date.value_or(Date());
}

// The vector holds the whole text as one string, so the turn gets a single word: "morning
// everyone" is one word with a space inside it.
TranscriptTurn turn(std::optional<std::int64_t> speaker, const std::string& text) {
    TranscriptTurn result{.id = UUID::random()};
    if (speaker) result.speakerID = SpeakerID{*speaker};
    for (const auto& word : std::vector<std::string>{text}) {
        result.words.push_back({.word = {.text = word}, .attributions = {}});
    }
    return result;
}

// Every meeting is completed, which is why the query "completed" finds nothing. By default all
// share the start Date(1000), so the search tests get their results in list order.
Meeting meeting(const std::string& title, Date startedAt = Date(1000)) {
    return Meeting({.id = MeetingID::random(), .title = title, .startedAt = startedAt,
                    .status = MeetingStatus::completed});
}

// Flattens the sections into titles, in section order and then in order within each section, so a
// comparison checks both which meetings were found and their order.
std::vector<std::string> titles(const std::vector<MeetingLibrarySection>& sections) {
    std::vector<std::string> result;
    for (const auto& section : sections)
        for (const auto& m : section.meetings) result.push_back(m.title());
    return result;
}

// Seven meetings, each carrying one searchable feature: an accented title, speakers 1 and 12, a
// turn with no speaker, a speaker assigned to a listed person, one assigned to an unlisted person,
// and a summary with a failure message.
class MeetingSearchTest : public ::testing::Test {
protected:
    // The people get their real names here; the field initialisers only give placeholders that
    // SetUp overwrites before any test runs.
    void SetUp() override {
        ana = Person::create(PersonID::random(), "Ana Lima");
        ghost = Person::create(PersonID::random(), "Gus Ghost");
        library.push_back(meeting("Café planning"));
        library.push_back(meeting("Standup").withTranscript(Transcript{{turn(1, "morning everyone")}}));
        // The label of speaker 12 begins with "speaker 1", so the query "Speaker 1" finds this
        // meeting as well as Standup.
        library.push_back(meeting("Review").withTranscript(Transcript{{turn(12, "looks fine")}}));
        // A turn without a speaker is searched under an unknown-speaker label, which only this
        // meeting has.
        library.push_back(meeting("Retro").withTranscript(Transcript{{turn(std::nullopt, "who said that")}}));
        library.push_back(meeting("Design").withTranscript(Transcript{{turn(3, "the mockups")}})
                              .withSpeakerAssignments({{SpeakerID{3}, ana.id()}}));
        // This person is assigned but never passed in the people list to search, so the query
        // "Gus" finds nothing.
        library.push_back(meeting("Sync").withTranscript(Transcript{{turn(4, "agenda")}})
                              .withSpeakerAssignments({{SpeakerID{4}, ghost.id()}}));
        DiscussionSummary summary{.overview = "Quarterly numbers",
                                  .keyPoints = {"Hiring freeze"},
                                  .decisions = {"Ship in May"},
                                  .actionItems = {{.id = UUID::random(), .task = "Draft memo",
                                                   .assignee = "Jörg", .dueDate = "next Friday"}}};
        // Each summary field is searched, down to the action item's assignee and due date; the
        // failure message is not.
        library.push_back(meeting("Board").withSummary(summary).withFailureMessage("disk quota"));
    }

    // Only the first person is listed; now is Date(2000) and the calendar is UTC.
    std::vector<std::string> search(const std::string& query) {
        return titles(sectionedMeetings(library, {ana}, query, Date(2000), MeetingCalendar::withTimeZone("UTC")));
    }

    Person ana = Person::create(PersonID::random(), "x");
    Person ghost = Person::create(PersonID::random(), "x");
    std::vector<Meeting> library;
};

TEST_F(MeetingSearchTest, QueriesFindTheMeetingsWhoseTextsContainThem) {
    const std::vector<std::string> everything{"Café planning", "Standup", "Review", "Retro", "Design", "Sync", "Board"};
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    } cases[] = {
        {"", everything},
        {" \n\t ", everything},
        {"CAFE", {"Café planning"}},
        {"  café  ", {"Café planning"}},
        {"cafe\u0301", {"Café planning"}},  // decomposed accent in the query
        {"Speaker 1", {"Standup", "Review"}},  // speaker 12 contains "Speaker 1"
        {"speaker 12", {"Review"}},
        {"unknown", {"Retro"}},
        {"ana lima", {"Design"}},  // assigned and listed
        {"Gus", {}},               // assigned but not in the people list
        {"MOCKUPS", {"Design"}},
        {"quarterly", {"Board"}},
        {"hiring", {"Board"}},
        {"may", {"Board"}},
        {"memo", {"Board"}},
        {"jorg", {"Board"}},
        {"friday", {"Board"}},
        {"quota", {}},  // failure messages are not searched
        {"completed", {}},
        {"nothing like this", {}},
    };
    // Each case searches the same library afresh; the query is printed so that failing cases can
    // be told apart.
    for (const auto& c : cases) EXPECT_EQ(search(c.query), c.expected) << "query: " << c.query;
}

TEST(MeetingFoldingTest, FoldsCaseAndRemovesCombiningMarks) {
    // Folding lowercases and drops the accent, turning É into e.
    EXPECT_EQ(foldedForSearch("ÉCOLE"), "ecole");
    // ß has no single-letter lowercase fold and expands to "ss".
    EXPECT_EQ(foldedForSearch("Straße"), "strasse");
    EXPECT_EQ(foldedForSearch("Plain ASCII"), "plain ascii");
}

// Hangul syllables decompose into letters, not marks: a syllable is found only whole.
TEST(MeetingFoldingTest, HangulSyllablesStayWhole) {
    EXPECT_EQ(foldedForSearch("각도"), "각도");
    // The conjoining-letter form of the same syllable folds to the precomposed syllable, so
    // folding composes Hangul rather than stripping it.
    EXPECT_EQ(foldedForSearch("\u1100\u1161\u11A8\uB3C4"), "각도");  // stored as letters
    const std::vector<Meeting> meetings{meeting("각도 회의"), meeting("가방 회의"), meeting("Café 가")};
    const auto found = [&](const std::string& query) {
        return titles(sectionedMeetings(meetings, {}, query, Date(2000), MeetingCalendar::withTimeZone("UTC")));
    };
    // "가" matches only the whole syllable 가; 각 is a different syllable, so "각도 회의" is not found
    // even though its letters begin with those of 가.
    EXPECT_EQ(found("가"), (std::vector<std::string>{"가방 회의", "Café 가"}));
    EXPECT_EQ(found("각"), (std::vector<std::string>{"각도 회의"}));
    // The query typed as letters folds to 가 first and finds the same two meetings.
    EXPECT_EQ(found("\u1100\u1161"), (std::vector<std::string>{"가방 회의", "Café 가"}));
    // Accent folding and Hangul work within one query.
    EXPECT_EQ(found("cafe 가"), (std::vector<std::string>{"Café 가"}));
}

// Europe/Berlin moves to summer time in the night to 2026-03-29: that day has 23 hours.
TEST(MeetingSectionsTest, DaysAreTheCalendarsDaysAcrossADaylightSavingChange) {
    const auto berlin = MeetingCalendar::withTimeZone("Europe/Berlin");
    // Local time here is UTC+2, so today began at 22:00 UTC on the 29th. The 23-hour yesterday
    // began at 23:00 UTC on the 28th, while still at UTC+1. The seven-day window begins at 00:00
    // local on the 23rd, which is 23:00 UTC on the 22nd. A start after now falls under Earlier.
    const Date now = at("2026-03-30T08:00:00Z");  // 10:00 local, the day after the short day
    using ID = MeetingLibrarySection::ID;
    struct Case {
        const char* startedAt;
        ID expected;
        const char* what;
    } cases[] = {
        {"2026-03-29T22:00:00Z", ID::today, "00:00 today"},
        {"2026-03-30T07:59:59Z", ID::today, "just before now"},
        {"2026-03-29T21:59:00Z", ID::yesterday, "23:59 yesterday"},
        {"2026-03-28T23:00:00Z", ID::yesterday, "00:00 yesterday, a 23-hour day"},
        {"2026-03-28T22:30:00Z", ID::previousSevenDays, "23:30 two days back (24 h before today's start)"},
        {"2026-03-22T23:00:00Z", ID::previousSevenDays, "00:00 seven days back"},
        {"2026-03-22T22:59:59Z", ID::earlier, "one second before the window"},
        {"2026-03-31T09:00:00Z", ID::earlier, "a future start"},
    };
    for (const auto& c : cases) {
        const Meeting m = meeting(c.what, at(c.startedAt));
        // Sectioned alone, the meeting yields exactly one section, and that section's ID is the
        // meeting's.
        const auto sections = sectionedMeetings({m}, {}, "", now, berlin);
        ASSERT_EQ(sections.size(), 1u) << c.what;
        EXPECT_EQ(sections[0].id, c.expected) << c.what;
    }
}

// Where the clocks go back at midnight the day has two midnights, and it starts at the first:
// the Azores leave summer time (UTC+0) at 01:00 UTC on 2026-10-25, Havana (UTC-4) at 05:00 UTC on
// 2026-11-01, both back to 00:00 local.
TEST(MeetingSectionsTest, ADayWithTwoMidnightsStartsAtTheFirst) {
    using ID = MeetingLibrarySection::ID;
    // For each zone, a time half an hour after the first midnight, the repeated midnight and an
    // evening time all belong to the day that starts at the first midnight.
    struct Case {
        const char* zone;
        const char* firstMidnight;
        const char* secondMidnight;
        const char* sameDayLater;
        const char* weekLaterNoon;
    } cases[] = {
        {"Atlantic/Azores", "2026-10-25T00:00:00Z", "2026-10-25T01:00:00Z", "2026-10-25T18:00:00Z",
         "2026-11-01T13:00:00Z"},
        {"America/Havana", "2026-11-01T04:00:00Z", "2026-11-01T05:00:00Z", "2026-11-01T22:00:00Z",
         "2026-11-08T17:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const auto calendar = MeetingCalendar::withTimeZone(c.zone);
        const Date first = at(c.firstMidnight);
        // 1800 seconds, i.e. 00:30 local, comes before the clocks go back.
        for (const Date date : {first, Date(first.timeIntervalSince1970() + 1800), at(c.secondMidnight),
                                at(c.sameDayLater)}) {
            EXPECT_EQ(calendar.startOfDay(date), first) << date.timeIntervalSince1970();
        }

        // A meeting in the first hour, seen on the same day, the next day and a week later.
        const Meeting early = meeting("early", Date(first.timeIntervalSince1970() + 1800));
        // at(0) throws if no section is returned, so an empty result fails the test instead of
        // reading past the end.
        const auto sectionOn = [&](Date now) { return sectionedMeetings({early}, {}, "", now, calendar).at(0).id; };
        EXPECT_EQ(sectionOn(at(c.sameDayLater)), ID::today);
        // 86400 seconds later is the next evening, so the meeting counts as yesterday.
        EXPECT_EQ(sectionOn(Date(at(c.sameDayLater).timeIntervalSince1970() + 86400)), ID::yesterday);
        EXPECT_EQ(sectionOn(at(c.weekLaterNoon)), ID::previousSevenDays);
        const Meeting atMidnight = meeting("midnight", first);
        // Seven days back from the day's start lands on the first midnight, and the window
        // includes it, so a meeting starting exactly there is Previous 7 Days rather than Earlier.
        EXPECT_EQ(sectionedMeetings({atMidnight}, {}, "", at(c.weekLaterNoon), calendar).at(0).id, ID::previousSevenDays);
    }
}

// Sections come in the fixed order today, yesterday, previous seven days, earlier, with the newest
// first inside each. "today A" and "today B" share a start and keep their list order, so the sort
// is stable.
TEST(MeetingSectionsTest, SectionsAreOrderedNewestFirstAndEqualStartsKeepTheListOrder) {
    const auto utc = MeetingCalendar::withTimeZone("UTC");
    const Date now = at("2026-05-10T12:00:00Z");
    const std::vector<Meeting> meetings{
        meeting("old", at("2026-01-01T09:00:00Z")),   meeting("today A", at("2026-05-10T09:00:00Z")),
        meeting("week", at("2026-05-06T09:00:00Z")),  meeting("today B", at("2026-05-10T09:00:00Z")),
        meeting("yesterday", at("2026-05-09T09:00:00Z")), meeting("today late", at("2026-05-10T11:00:00Z")),
    };
    const auto sections = sectionedMeetings(meetings, {}, "", now, utc);
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].id, MeetingLibrarySection::ID::today);
    EXPECT_EQ(sections[1].id, MeetingLibrarySection::ID::yesterday);
    EXPECT_EQ(sections[2].id, MeetingLibrarySection::ID::previousSevenDays);
    EXPECT_EQ(sections[3].id, MeetingLibrarySection::ID::earlier);
    EXPECT_EQ(titles(sections),
              (std::vector<std::string>{"today late", "today A", "today B", "yesterday", "week", "old"}));
    // An empty library yields no sections at all, not four empty ones.
    EXPECT_TRUE(sectionedMeetings({}, {}, "", now, utc).empty());
    EXPECT_EQ(meetingSectionTitle(MeetingLibrarySection::ID::previousSevenDays), "Previous 7 Days");
}

TEST(MeetingSectionsTest, TheCurrentCalendarFollowsTheHostTimeZoneAtEachCall) {
    // The old value is saved so it can be put back before any assertion, since a failing ASSERT
    // returns early.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    const Date date = at("2026-05-10T23:30:00Z");
    setenv("TZ", "UTC", 1);
    // At 23:30 UTC on 10 May the UTC day started at 00:00 UTC that day.
    const auto utcStart = MeetingCalendar::current().startOfDay(date);
    setenv("TZ", "Asia/Tokyo", 1);
    // In Tokyo (UTC+9) the same moment is 08:30 on 11 May, whose day started at 15:00 UTC on 10
    // May.
    const auto tokyoStart = MeetingCalendar::current().startOfDay(date);
    if (saved) setenv("TZ", previous.c_str(), 1); else unsetenv("TZ");
    ASSERT_TRUE(utcStart && tokyoStart);
    EXPECT_EQ(*utcStart, at("2026-05-10T00:00:00Z"));
    EXPECT_EQ(*tokyoStart, at("2026-05-10T15:00:00Z"));
}

} // namespace
} // namespace kestu
