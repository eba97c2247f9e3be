/*
 * Splits meetings into Today, Yesterday, Previous 7 Days and Earlier sections, optionally keeping
 * only those whose texts hold a search query. MeetingCalendar wraps an ICU calendar and locale for
 * day arithmetic and formatting. sectionedMeetingIndices filters by a folded substring search over
 * a meeting's title, summary and transcript; sectionedIndices then sorts the kept meetings newest
 * first and groups them by calendar day. sectionedMeetings turns that flat, section-ordered list
 * into section values. Each calendar query sets and then reads the one ICU calendar in its state,
 * so a MeetingCalendar must not be queried from two threads at once.
 */
#include "kestu/Library/MeetingSections.h"

#include "kestu/Model/Transcript.h"
#include "kestu/Model/UnicodeText.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace kestu {

std::string_view meetingSectionTitle(MeetingLibrarySection::ID id) {
    switch (id) {
    case MeetingLibrarySection::ID::today: return "Today";
    case MeetingLibrarySection::ID::yesterday: return "Yesterday";
    case MeetingLibrarySection::ID::previousSevenDays: return "Previous 7 Days";
    case MeetingLibrarySection::ID::earlier: return "Earlier";
    }
    // Reached only for a value outside the four enumerators, such as a cast integer, and then
    // gives an empty title.
    return {};
}

// --- Calendar ----------------------------------------------------------------------------------

struct MeetingCalendar::State {
    // Owned here and moved to the queried time by every startOfDay or addingDays call. The locale
    // is kept for formatting.
    std::unique_ptr<icu::Calendar> calendar;
    icu::Locale locale;
};

MeetingCalendar::MeetingCalendar(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Clones the ICU calendar so that a copy's queries do not move the original's time.
MeetingCalendar::MeetingCalendar(const MeetingCalendar& other)
    : state_(std::make_unique<State>(State{std::unique_ptr<icu::Calendar>(other.state_->calendar->clone()),
                                           other.state_->locale})) {}
MeetingCalendar& MeetingCalendar::operator=(const MeetingCalendar& other) {
    // Builds the copy first, so an exception while cloning leaves this calendar unchanged.
    if (this != &other) state_ = MeetingCalendar(other).takeState();
    return *this;
}
// A moved-from calendar holds no state and must not be queried.
MeetingCalendar::MeetingCalendar(MeetingCalendar&& other) noexcept = default;
MeetingCalendar& MeetingCalendar::operator=(MeetingCalendar&& other) noexcept = default;
std::unique_ptr<MeetingCalendar::State> MeetingCalendar::takeState() { return std::move(state_); }
MeetingCalendar::~MeetingCalendar() = default;

namespace {

// ICU's createInstance adopts `zone`. On failure this falls back to GMT with the root locale,
// while the requested locale is still kept for formatting.
std::unique_ptr<MeetingCalendar::State> makeState(icu::TimeZone* zone, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone, locale, status));
    if (U_FAILURE(status) || !calendar) {
        status = U_ZERO_ERROR;
        calendar.reset(icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale::getRoot(), status));
    }
    // Where the clocks go back at midnight, the day starts at the first of its two midnights (ICU
    // takes the second by default): otherwise the day's first hour would fall before its start.
    if (calendar) calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return std::unique_ptr<MeetingCalendar::State>(new MeetingCalendar::State{std::move(calendar), locale});
}

// NaN or infinite seconds are rejected before they become ICU milliseconds.
bool finiteMilliseconds(Date date) { return std::isfinite(date.timeIntervalSince1970()); }

} // namespace

MeetingCalendar MeetingCalendar::current() {
    // detectHostTimeZone reads TZ and /etc/localtime afresh; the default zone is cached for the process.
    return MeetingCalendar(makeState(icu::TimeZone::detectHostTimeZone(), icu::Locale::getDefault()));
}

// The ID's length is narrowed to int32_t for ICU. ICU gives its unknown zone, which keeps GMT
// offsets, for an ID it does not recognise.
MeetingCalendar MeetingCalendar::withTimeZone(std::string_view zoneID, const Locale& locale) {
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(zoneID.data(), static_cast<int32_t>(zoneID.size()))));
    return MeetingCalendar(makeState(zone, icu::Locale(locale.identifier().c_str())));
}

// Sets the time, zeroes the hour, minute, second and millisecond fields, and reads the result back
// in the calendar's zone. For example, 14:30 local time gives 00:00 of the same local day.
std::optional<Date> MeetingCalendar::startOfDay(Date date) const {
    if (!finiteMilliseconds(date)) return std::nullopt;
    icu::Calendar& calendar = *state_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    // Date counts seconds, and ICU's UDate counts milliseconds.
    calendar.setTime(date.timeIntervalSince1970() * 1000.0, status);
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    const UDate start = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date(start / 1000.0);
}

std::optional<Date> MeetingCalendar::addingDays(Date date, int days) const {
    if (!finiteMilliseconds(date)) return std::nullopt;
    icu::Calendar& calendar = *state_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(date.timeIntervalSince1970() * 1000.0, status);
    // Adds calendar days rather than multiples of 86400 seconds, so one midnight minus one day is
    // the previous midnight even across a 23- or 25-hour day.
    calendar.add(UCAL_DATE, days, status);
    const UDate moved = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date(moved / 1000.0);
}

// Two dates share a day when their starts of day are equal. This is false when either start cannot
// be computed, for example for NaN.
bool MeetingCalendar::isDateInSameDay(Date a, Date b) const {
    const auto dayA = startOfDay(a);
    const auto dayB = startOfDay(b);
    return dayA && dayB && *dayA == *dayB;
}

// Makes a formatter on each call and gives an empty string if ICU cannot make one. It formats in
// the calendar's zone, so the shown time agrees with the day sections.
std::string MeetingCalendar::formatMediumDateShortTime(Date date) const {
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, state_->locale));
    std::string text;
    if (!formatter) return text;
    formatter->setTimeZone(state_->calendar->getTimeZone());
    icu::UnicodeString formatted;
    formatter->format(date.timeIntervalSince1970() * 1000.0, formatted);
    formatted.toUTF8String(text);
    return text;
}

// --- Search ------------------------------------------------------------------------------------

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class FoldedSearch {
public:
    explicit FoldedSearch(std::string_view foldedQuery) : query_(foldedQuery) {}
    bool operator()(std::string_view text) {
        // Skips folding an ASCII text shorter than the query, for example a 3-byte title against a
        // 5-byte query. Non-ASCII text is folded whatever its length.
        if (text.size() < query_.size() && isASCII(text)) return false;
        // The buffer is reused from one call to the next, so one FoldedSearch serves one thread.
        foldForSearchInto(text, buffer_);
        return buffer_.find(query_) != std::string::npos;
    }

private:
    std::string_view query_;
    std::string buffer_;
};

bool matches(const Meeting& meeting, const std::vector<Person>& people, FoldedSearch& contains) {
    // Which text holds the query does not matter, only whether one does: the meeting's own short
    // texts go first.
    if (anyOwnSearchText(meeting, [&](std::string_view text) { return contains(text); })) return true;
    bool found = false;
    // A transcript the meeting has not read is read for this search only.
    meeting.sharedTranscript().visit([&](const std::optional<Transcript>& transcript) {
        if (!transcript) return;
        for (const TranscriptTurn& turn : transcript->turns) {
            if (contains(speakerSearchLabel(turn.speakerID))) {
                found = true;
                return;
            }
            if (turn.speakerID) {
                if (const auto personID = meeting.assignedPersonID(*turn.speakerID)) {
                    // Finds the first person with that id in `people`, scanning linearly for each
                    // turn.
                    const auto person = std::find_if(people.begin(), people.end(),
                                                     [&](const Person& p) { return p.id() == *personID; });
                    if (person != people.end() && contains(person->fullName())) {
                        found = true;
                        return;
                    }
                }
            }
            if (contains(turn.text())) {
                found = true;
                return;
            }
        }
    });
    return found;
}

} // namespace

// Stops at the first text for which `test` returns true. The order is title, overview, key points,
// decisions, then each action item's task, assignee and due date. MeetingSearchIndex records the
// texts with a test that always returns false and later compares them position by position, so it
// depends on this order staying fixed.
bool anyOwnSearchText(const Meeting& meeting, const std::function<bool(std::string_view)>& test) {
    if (test(meeting.title())) return true;
    if (const auto& summary = meeting.summary()) {
        if (test(summary->overview)) return true;
        for (const auto& point : summary->keyPoints)
            if (test(point)) return true;
        for (const auto& decision : summary->decisions)
            if (test(decision)) return true;
        for (const auto& item : summary->actionItems) {
            if (test(item.task)) return true;
            if (item.assignee && test(*item.assignee)) return true;
            if (item.dueDate && test(*item.dueDate)) return true;
        }
    }
    return false;
}

bool meetingMatchesFoldedQuery(const Meeting& meeting, const std::vector<Person>& people, std::string_view foldedQuery) {
    FoldedSearch contains(foldedQuery);
    return matches(meeting, people, contains);
}

// --- Sections ----------------------------------------------------------------------------------

MeetingLibrarySection::ID meetingSectionID(Date startedAt, Date startOfToday, Date windowStart,
                                           const MeetingCalendar& calendar) {
    using ID = MeetingLibrarySection::ID;
    // The checks run in this order, so a meeting yesterday, which also lies inside the seven-day
    // window, is labelled yesterday. A meeting after today fails every check and lands in earlier.
    if (calendar.isDateInSameDay(startedAt, startOfToday)) return ID::today;
    // Yesterday is found with calendar arithmetic, so a 23- or 25-hour day is still matched whole.
    if (const auto yesterday = calendar.addingDays(startOfToday, -1);
        yesterday && calendar.isDateInSameDay(startedAt, *yesterday)) {
        return ID::yesterday;
    }
    // The window is half-open: it includes windowStart and excludes the start of today.
    if (windowStart <= startedAt && startedAt < startOfToday) return ID::previousSevenDays;
    return ID::earlier;
}

std::vector<SectionedMeetingIndex> sectionedMeetingIndices(const std::vector<Meeting>& meetings,
                                                           const std::vector<Person>& people, std::string_view query,
                                                           Date now, const MeetingCalendar& calendar) {
    std::vector<std::size_t> passing;
    passing.reserve(meetings.size());
    const std::string_view trimmed = trimmingWhitespaceAndNewlines(query);
    // A query of only whitespace keeps every meeting, in input order before the sort.
    if (trimmed.empty()) {
        passing.resize(meetings.size());
        std::iota(passing.begin(), passing.end(), std::size_t{0});
    } else {
        // The query is folded once here; each text is folded when it is tested.
        const std::string folded = foldedForSearch(trimmed);
        FoldedSearch contains(folded);
        for (std::size_t i = 0; i < meetings.size(); ++i) {
            if (matches(meetings[i], people, contains)) passing.push_back(i);
        }
    }
    return sectionedIndices(meetings, std::move(passing), now, calendar);
}

std::vector<SectionedMeetingIndex> sectionedIndices(const std::vector<Meeting>& meetings,
                                                    std::vector<std::size_t> passing, Date now,
                                                    const MeetingCalendar& calendar) {
    if (passing.empty()) return {};
    // Sorts newest first; meetings with equal start times keep their input order.
    std::stable_sort(passing.begin(), passing.end(), [&](std::size_t a, std::size_t b) {
        return meetings[a].startedAt() > meetings[b].startedAt();
    });

    // When the start of today cannot be computed, `now` itself serves as that start.
    const Date startOfToday = calendar.startOfDay(now).value_or(now);
    // The start of that day: seven days back from a midnight can land on the second of two
    // midnights, where the clocks went back.
    std::optional<Date> windowStart = calendar.addingDays(startOfToday, -7);
    if (windowStart) windowStart = calendar.startOfDay(*windowStart);
    // Grouped by the enumerator's integer value, so sections come out in enumerator order, each
    // still newest first.
    std::array<std::vector<std::size_t>, 4> groups;
    for (std::size_t index : passing) {
        const auto id =
            meetingSectionID(meetings[index].startedAt(), startOfToday, windowStart.value_or(Date(-HUGE_VAL)), calendar);
        groups[static_cast<std::size_t>(id)].push_back(index);
    }
    std::vector<SectionedMeetingIndex> result;
    result.reserve(passing.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        for (std::size_t index : groups[i]) result.push_back({index, static_cast<MeetingLibrarySection::ID>(i)});
    }
    return result;
}

std::vector<MeetingLibrarySection> sectionedMeetings(const std::vector<Meeting>& meetings,
                                                     const std::vector<Person>& people, std::string_view query,
                                                     Date now, const MeetingCalendar& calendar) {
    std::vector<MeetingLibrarySection> sections;
    // Opens a new section whenever the section id changes. The indices arrive grouped by section,
    // so each section appears at most once.
    for (const SectionedMeetingIndex& entry : sectionedMeetingIndices(meetings, people, query, now, calendar)) {
        if (sections.empty() || sections.back().id != entry.section) sections.push_back({entry.section, {}});
        sections.back().meetings.push_back(meetings[entry.index]);
    }
    return sections;
}

} // namespace kestu
