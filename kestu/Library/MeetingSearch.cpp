#include "kestu/Library/MeetingSearch.h"

#include "kestu/Model/HelperThreads.h"
#include "kestu/Model/UnicodeText.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <system_error>

namespace kestu {

namespace {

constexpr char textEnd = '\xFF';  // never in UTF-8, so never in a folded query

// Whether the transcript whose search text this is holds the query, in a text or as the name of
// a person assigned to one of its speakers (`matchingPeople`: those whose names hold it).
bool transcriptMatches(const Meeting& meeting, std::string_view searchText, std::string_view foldedQuery,
                       const std::unordered_set<PersonID>& matchingPeople) {
    if (searchTextContains(searchText, foldedQuery)) return true;
    if (matchingPeople.empty()) return false;
    for (const SpeakerAssignment& assignment : meeting.speakerAssignments()) {
        // A speaker's person is the first assignment of that speaker.
        if (!matchingPeople.contains(assignment.personID) ||
            meeting.assignedPersonID(assignment.speakerID) != assignment.personID) {
            continue;
        }
        if (searchTextHasSpeaker(searchText, assignment.speakerID)) return true;
    }
    return false;
}

}  // namespace

// What one meeting is searched by, folded, and what it was folded from.
struct MeetingSearchIndex::Entry {
    // Folded from these: the meeting's own texts as they were, and its transcript (kept, so that
    // no other transcript can take its identity while the entry lives).
    std::vector<std::string> ownTexts;
    SharedTranscript transcript;

    // The own texts folded, each followed by 0xFF: a query is found only inside one text.
    std::string folded;
    // The transcript's search text (SearchText.h), made here only for a transcript whose store
    // keeps none: a stored one is searched where it is kept, without reading the transcript.
    std::optional<std::string> transcriptText;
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
        std::string buffer;
        for (const std::string& text : ownTexts) {
            foldForSearchInto(text, buffer);
            folded += buffer;
            folded += textEnd;
        }
        folded.shrink_to_fit();
        transcriptText.reset();
        if (!transcript.storedSearch()) foldTranscript();
        complete = true;
    }

    // Reads the transcript (one that was not read is not kept) and folds it.
    void foldTranscript() {
        transcriptText.emplace();
        try {
            transcript.visit([&](const std::optional<Transcript>& read) {
                if (read) *transcriptText = transcriptSearchText(*read);
            });
        } catch (const std::exception&) {
            // A stored transcript that cannot be read holds nothing to find; the meeting is
            // still found by its other texts.
        }
        transcriptText->shrink_to_fit();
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

bool MeetingSearchIndex::foldEntries(const std::vector<Meeting>& meetings, std::vector<Entry*>& entryOf,
                                     std::vector<std::unique_ptr<Entry>>& duplicates,
                                     const std::function<bool()>& abandoned) {
    const auto gaveUp = [&] { return abandoned && abandoned(); };
    // The entries of these meetings, folding those that changed (on several threads when there
    // are many: a transcript that no store keeps folded is read for it).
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
    const auto gaveUp = [&] { return abandoned && abandoned(); };

    std::vector<Entry*> entryOf;
    std::vector<std::unique_ptr<Entry>> duplicates;
    if (!foldEntries(meetings, entryOf, duplicates, abandoned)) return std::nullopt;

    updatePeople(people);
    const std::string foldedQuery = foldedForSearch(trimmed);
    std::unordered_set<PersonID> matchingPeople;
    for (const auto& [id, name] : foldedNames_) {
        if (name.find(foldedQuery) != std::string::npos) matchingPeople.insert(id);
    }

    // The meetings found by their own texts or a transcript folded here; the others whose
    // transcripts a store keeps are looked up there, by key.
    std::vector<bool> found(meetings.size(), false);
    std::unordered_map<const StoredTranscriptSearch*, std::unordered_map<std::string_view, std::vector<std::size_t>>>
        stored;
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        if ((i & 63) == 0 && gaveUp()) return std::nullopt;
        const Entry& entry = *entryOf[i];
        if (entry.folded.find(foldedQuery) != std::string::npos) {
            found[i] = true;
        } else if (entry.transcriptText) {
            found[i] = transcriptMatches(meetings[i], *entry.transcriptText, foldedQuery, matchingPeople);
        } else if (const StoredTranscriptSearch* store = entry.transcript.storedSearch()) {
            stored[store][entry.transcript.storedSearchKey()].push_back(i);
        }
    }
    // Transcripts whose search texts their store does not hold (or could not give): read here.
    std::vector<std::size_t> unkept;
    for (const auto& [store, byKey] : stored) {
        std::unordered_set<std::string_view> seen;
        bool stopped = false;
        try {
            store->forEachSearchText([&](std::string_view key, std::optional<std::string_view> text) {
                if (gaveUp()) {
                    stopped = true;
                    return false;
                }
                const auto at = byKey.find(key);
                if (at == byKey.end() || !seen.insert(at->first).second) return true;
                for (std::size_t i : at->second) {
                    if (!text) unkept.push_back(i);
                    else found[i] = transcriptMatches(meetings[i], *text, foldedQuery, matchingPeople);
                }
                return true;
            });
        } catch (const std::exception&) {
            for (const auto& [key, indices] : byKey) {
                if (!seen.contains(key)) unkept.insert(unkept.end(), indices.begin(), indices.end());
            }
        }
        if (stopped) return std::nullopt;
        // A meeting whose row the store no longer lists has no transcript there to find.
    }
    for (std::size_t i : unkept) {
        if (gaveUp()) return std::nullopt;
        Entry& entry = *entryOf[i];
        if (!entry.transcriptText) entry.foldTranscript();
        found[i] = transcriptMatches(meetings[i], *entry.transcriptText, foldedQuery, matchingPeople);
    }

    passing.reserve(meetings.size());
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        if (found[i]) passing.push_back(i);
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
