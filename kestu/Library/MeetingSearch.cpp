#include "kestu/Library/MeetingSearch.h"

#include "kestu/Model/HelperThreads.h"
#include "kestu/Model/UnicodeText.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <system_error>

namespace kestu {

// What one meeting is searched by, folded, and what it was folded from.
struct MeetingSearchIndex::Entry {
    // Folded from these: the meeting's own texts as they were, and its transcript (kept, so that
    // no other transcript can take its identity while the entry lives).
    std::vector<std::string> ownTexts;
    SharedTranscript transcript;

    // Every folded text one after the other, and where each ends: a query is found only inside
    // one text, never across two.
    std::string folded;
    std::vector<std::uint32_t> ends;
    // The speakers that have turns: their people's names are searched too.
    std::vector<SpeakerID> speakers;
    bool complete = false;  // folded (an entry made for a search given up may not be)

    bool foldedFrom(const Meeting& meeting) const {
        if (meeting.sharedTranscript().identity() != transcript.identity()) return false;
        std::size_t i = 0;
        const bool differs = anyOwnSearchText(meeting, [&](std::string_view text) {
            return i >= ownTexts.size() || ownTexts[i++] != text;
        });
        return !differs && i == ownTexts.size();
    }

    void fold(const Meeting& meeting) {
        ownTexts.clear();
        anyOwnSearchText(meeting, [&](std::string_view text) {
            ownTexts.emplace_back(text);
            return false;
        });
        transcript = meeting.sharedTranscript();
        folded.clear();
        ends.clear();
        speakers.clear();
        std::string buffer;
        auto add = [&](std::string_view text) {
            foldForSearchInto(text, buffer);
            folded += buffer;
            ends.push_back(static_cast<std::uint32_t>(folded.size()));
        };
        for (const std::string& text : ownTexts) add(text);
        try {
            transcript.visit([&](const std::optional<Transcript>& read) {
                if (!read) return;
                std::set<std::optional<SpeakerID>> labelled;
                for (const TranscriptTurn& turn : read->turns) {
                    if (labelled.insert(turn.speakerID).second) {
                        add(speakerSearchLabel(turn.speakerID));
                        if (turn.speakerID) speakers.push_back(*turn.speakerID);
                    }
                    add(turn.text());
                }
            });
        } catch (const std::exception&) {
            // A stored transcript that cannot be read holds nothing to find; the meeting is
            // still found by its other texts.
        }
        folded.shrink_to_fit();
        ends.shrink_to_fit();
        complete = true;
    }

    bool contains(std::string_view query) const {
        for (std::size_t at = folded.find(query); at != std::string::npos;) {
            const auto end = std::upper_bound(ends.begin(), ends.end(), at);
            if (end == ends.end()) return false;
            if (at + query.size() <= *end) return true;
            // This one runs into the next text; any later one in this text does too.
            at = folded.find(query, *end);
        }
        return false;
    }
};

MeetingSearchIndex::MeetingSearchIndex() = default;
MeetingSearchIndex::~MeetingSearchIndex() = default;

void MeetingSearchIndex::updatePeople(const std::vector<Person>& people) {
    const bool same = people.size() == people_.size() &&
                      std::equal(people.begin(), people.end(), people_.begin(), [](const Person& p, const auto& known) {
                          return p.id() == known.first && p.fullName() == known.second;
                      });
    if (same) return;
    people_.clear();
    foldedNames_.clear();
    for (const Person& person : people) {
        people_.emplace_back(person.id(), person.fullName());
        // The first person of an id is the one a turn's speaker finds.
        foldedNames_.try_emplace(person.id(), foldedForSearch(person.fullName()));
    }
}

bool MeetingSearchIndex::matches(const Meeting& meeting, const Entry& entry, std::string_view foldedQuery) const {
    if (entry.contains(foldedQuery)) return true;
    for (SpeakerID speaker : entry.speakers) {
        const auto personID = meeting.assignedPersonID(speaker);
        if (!personID) continue;
        const auto name = foldedNames_.find(*personID);
        if (name != foldedNames_.end() && name->second.find(foldedQuery) != std::string::npos) return true;
    }
    return false;
}

bool MeetingSearchIndex::foldEntries(const std::vector<Meeting>& meetings, std::vector<Entry*>& entryOf,
                                     std::vector<std::unique_ptr<Entry>>& duplicates,
                                     const std::function<bool()>& abandoned) {
    const auto gaveUp = [&] { return abandoned && abandoned(); };
    // The entries of these meetings, folding those that changed (on several threads when there
    // are many: the first search of a library folds every transcript).
    std::unordered_map<MeetingID, std::unique_ptr<Entry>> entries;
    entries.reserve(meetings.size());
    entryOf.assign(meetings.size(), nullptr);
    std::vector<std::pair<const Meeting*, Entry*>> stale;
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        const Meeting& meeting = meetings[i];
        auto& entry = entries[meeting.id()];
        if (entry) {
            // A second meeting with one id: for this search only.
            entryOf[i] = duplicates.emplace_back(std::make_unique<Entry>()).get();
            stale.emplace_back(&meeting, entryOf[i]);
            continue;
        }
        if (auto known = entries_.find(meeting.id()); known != entries_.end() && known->second->foldedFrom(meeting)) {
            entry = std::move(known->second);
        } else {
            entry = std::make_unique<Entry>();
            stale.emplace_back(&meeting, entry.get());
        }
        entryOf[i] = entry.get();
    }
    const std::size_t threads = stale.size() >= 16 ? std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8) : 1;
    forEachOnHelperThreads(stale.size(), threads, [&](std::size_t i) {
        if (gaveUp()) return false;
        stale[i].second->fold(*stale[i].first);
        return true;
    });
    // What was folded is kept even when the search is given up: the next one needs it too.
    std::erase_if(entries, [](const auto& item) { return !item.second->complete; });
    entries_ = std::move(entries);
    return !gaveUp();
}

void MeetingSearchIndex::prepare(const std::vector<Meeting>& meetings, const std::vector<Person>& people,
                                 const std::function<bool()>& abandoned) {
    std::vector<Entry*> entryOf;
    std::vector<std::unique_ptr<Entry>> duplicates;
    if (foldEntries(meetings, entryOf, duplicates, abandoned)) updatePeople(people);
}

std::optional<std::vector<SectionedMeetingIndex>> MeetingSearchIndex::sectionedMeetingIndices(
    const std::vector<Meeting>& meetings, const std::vector<Person>& people, std::string_view query, Date now,
    const MeetingCalendar& calendar, const std::function<bool()>& abandoned) {
    const std::string_view trimmed = trimmingWhitespaceAndNewlines(query);
    std::vector<std::size_t> passing;
    if (trimmed.empty()) {
        passing.resize(meetings.size());
        for (std::size_t i = 0; i < meetings.size(); ++i) passing[i] = i;
        return sectionedIndices(meetings, std::move(passing), now, calendar);
    }

    std::vector<Entry*> entryOf;
    std::vector<std::unique_ptr<Entry>> duplicates;
    if (!foldEntries(meetings, entryOf, duplicates, abandoned)) return std::nullopt;

    updatePeople(people);
    const std::string foldedQuery = foldedForSearch(trimmed);
    passing.reserve(meetings.size());
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        if ((i & 63) == 0 && abandoned && abandoned()) return std::nullopt;
        if (matches(meetings[i], *entryOf[i], foldedQuery)) passing.push_back(i);
    }
    return sectionedIndices(meetings, std::move(passing), now, calendar);
}

// --- Worker ------------------------------------------------------------------------------------

MeetingSearchWorker::MeetingSearchWorker(Answer answer) : answer_(std::move(answer)), thread_([this] { run(); }) {}

MeetingSearchWorker::~MeetingSearchWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.reset();
    }
    wake_.notify_all();
    thread_.join();
}

void MeetingSearchWorker::submit(Request request) {
    {
        std::lock_guard lock(mutex_);
        newest_ = std::max(newest_, request.generation);
        waiting_ = std::move(request);
    }
    wake_.notify_all();
}

void MeetingSearchWorker::run() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || waiting_; });
            if (stopping_) return;
            request = std::move(*waiting_);
            waiting_.reset();
        }
        const std::uint64_t generation = request.generation;
        const auto abandoned = [&] {
            std::lock_guard lock(mutex_);
            return stopping_ || newest_ != generation;
        };
        if (request.prepareOnly) {
            index_.prepare(*request.meetings, *request.people, abandoned);
            continue;
        }
        auto result = index_.sectionedMeetingIndices(*request.meetings, *request.people, request.query, request.now,
                                                     request.calendar, abandoned);
        if (result) answer_(generation, std::move(*result));
    }
}

}  // namespace kestu
