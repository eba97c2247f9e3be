// The meeting list of the library window as the sidebar shows it: the search filter (case and
// accents ignored), newest first, grouped into four date sections by the days of a calendar.
// Qt-free; the calendar is ICU's, the text folding the model's (SearchText.h).
#pragma once

#include "kestu/Model/Date.h"
#include "kestu/Model/Locale.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Model/Person.h"
#include "kestu/Model/SearchText.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu {

struct MeetingLibrarySection {
    // In the order the sections are listed.
    enum class ID { today, yesterday, previousSevenDays, earlier };

    ID id = ID::today;
    // Newest first; never empty.
    std::vector<Meeting> meetings;

    friend bool operator==(const MeetingLibrarySection&, const MeetingLibrarySection&) = default;
};

// The tab shown for a completed meeting.
enum class CompletedMeetingSection { summary, transcript };

// The header of a section: fixed English text, not translated with the interface.
std::string_view meetingSectionTitle(MeetingLibrarySection::ID id);

// A calendar whose days group the meetings. Copies share nothing.
class MeetingCalendar {
public:
    // The current locale's calendar in the host's time zone, both read now (not cached by the
    // process), so a change of the system's time zone shows at the next call.
    static MeetingCalendar current();
    // A fixed zone ("Europe/Berlin", "UTC") and locale, for tests and tools.
    static MeetingCalendar withTimeZone(std::string_view zoneID, const Locale& locale = Locale("en_US"));

    MeetingCalendar(const MeetingCalendar& other);
    MeetingCalendar& operator=(const MeetingCalendar& other);
    MeetingCalendar(MeetingCalendar&& other) noexcept;
    MeetingCalendar& operator=(MeetingCalendar&& other) noexcept;
    ~MeetingCalendar();

    // The start of the day that contains `date`; nothing when the calendar cannot compute it.
    std::optional<Date> startOfDay(Date date) const;
    // `date` moved by whole calendar days (not multiples of 86,400 s), without wrapping.
    std::optional<Date> addingDays(Date date, int days) const;
    bool isDateInSameDay(Date a, Date b) const;

    // The date in the locale's medium date and short time styles.
    std::string formatMediumDateShortTime(Date date) const;

    struct State;

private:
    explicit MeetingCalendar(std::unique_ptr<State> state);
    std::unique_ptr<State> takeState();
    std::unique_ptr<State> state_;
};

// Calls `test` with each searchable text of the meeting that is its own: the title, then the
// summary's overview, key points, decisions and each action item's task, assignee and due date
// (those present). The transcript's texts and the people's names are not among them. Stops at
// the first call that returns true, and then returns true.
bool anyOwnSearchText(const Meeting& meeting, const std::function<bool(std::string_view)>& test);

// Whether the meeting's searchable texts contain the (already trimmed and folded) query:
// title; per turn its speaker label, the assigned person's name (only for a person in `people`)
// and its text; the summary's overview, key points, decisions and action items.
bool meetingMatchesFoldedQuery(const Meeting& meeting, const std::vector<Person>& people, std::string_view foldedQuery);

MeetingLibrarySection::ID meetingSectionID(Date startedAt, Date startOfToday, Date windowStart,
                                           const MeetingCalendar& calendar);

// One listed meeting: its index in the meetings passed in and its section.
struct SectionedMeetingIndex {
    std::size_t index = 0;
    MeetingLibrarySection::ID section = MeetingLibrarySection::ID::today;

    friend bool operator==(const SectionedMeetingIndex&, const SectionedMeetingIndex&) = default;
};

// The meetings at `passing` (indices into `meetings`, in list order) newest first, equal starts
// keeping the list's order, grouped into the four sections without empty ones.
std::vector<SectionedMeetingIndex> sectionedIndices(const std::vector<Meeting>& meetings,
                                                    std::vector<std::size_t> passing, Date now,
                                                    const MeetingCalendar& calendar);

// What sectionedMeetings lists, as indices into `meetings` in list order (section by section):
// the same result without copying a meeting.
std::vector<SectionedMeetingIndex> sectionedMeetingIndices(const std::vector<Meeting>& meetings,
                                                           const std::vector<Person>& people, std::string_view query,
                                                           Date now, const MeetingCalendar& calendar);

// The meetings that match `query`, newest first (equal starts keep the list's order), in the
// sections today, yesterday, previous seven days and earlier, without empty sections.
std::vector<MeetingLibrarySection> sectionedMeetings(const std::vector<Meeting>& meetings,
                                                     const std::vector<Person>& people, std::string_view query,
                                                     Date now, const MeetingCalendar& calendar);

} // namespace kestu
