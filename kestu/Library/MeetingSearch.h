// The sidebar's search as it runs while the user types: the same result as sectionedMeetingIndices
// (MeetingSections.h), with each meeting's folded texts kept from one search to the next until
// that meeting or the people's names change, and a worker thread that runs the searches off the
// GUI thread, the newest request first. A transcript that its store hands out unread with its
// search text kept beside it (SharedTranscript.h) is searched there and never read or held here.
// Qt-free.
#pragma once

#include "kestu/Library/MeetingSections.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestu {

// The folded texts of the meetings searched last. One thread at a time.
class MeetingSearchIndex {
public:
    MeetingSearchIndex();
    ~MeetingSearchIndex();
    MeetingSearchIndex(const MeetingSearchIndex&) = delete;
    MeetingSearchIndex& operator=(const MeetingSearchIndex&) = delete;

    // What sectionedMeetingIndices gives for the same arguments. A meeting is folded again only
    // when its title, summary or transcript is not the one folded before; a transcript whose
    // store keeps its search text is looked up there at every search, any other is folded here
    // (one that was not read is read for this and not kept by the meeting). The folded names of
    // the people follow `people`. Meetings that are no longer passed in are forgotten. Nothing when
    // `abandoned` (called between meetings) says the caller no longer wants the result.
    std::optional<std::vector<SectionedMeetingIndex>> sectionedMeetingIndices(
        const std::vector<Meeting>& meetings, const std::vector<Person>& people, std::string_view query, Date now,
        const MeetingCalendar& calendar, const std::function<bool()>& abandoned = {});

    // Folds the texts of `meetings` (and the names of `people`) that a search would fold, so
    // that the next search finds them ready; a transcript whose store keeps its search text is
    // not read. Stops between meetings when `abandoned` says so;
    // what was folded by then is kept.
    void prepare(const std::vector<Meeting>& meetings, const std::vector<Person>& people,
                 const std::function<bool()>& abandoned = {});

    struct Entry;

private:
    // Makes `entries_` the entries of `meetings`, folding those not folded from them; `entryOf`
    // gets each meeting's entry (a second meeting with one id gets one in `duplicates`). False
    // when abandoned.
    bool foldEntries(const std::vector<Meeting>& meetings, std::vector<Entry*>& entryOf,
                     std::vector<std::unique_ptr<Entry>>& duplicates, const std::function<bool()>& abandoned);
    void updatePeople(const std::vector<Person>& people);

    std::unordered_map<MeetingID, std::unique_ptr<Entry>> entries_;
    std::vector<std::pair<PersonID, std::string>> people_;  // as passed in last
    std::unordered_map<PersonID, std::string> foldedNames_;  // the first person of each id
};

// Runs searches on a thread of its own, one at a time. A request replaces the one waiting, and a
// search under way for an older request is abandoned: the newest request is always the next
// answered, and a caller never waits for a search.
class MeetingSearchWorker {
public:
    struct Request {
        std::uint64_t generation = 0;
        std::shared_ptr<const std::vector<Meeting>> meetings;
        std::shared_ptr<const std::vector<Person>> people;
        std::string query;
        Date now;
        MeetingCalendar calendar = MeetingCalendar::current();
        // Only fold the texts ahead of the first search (see MeetingSearchIndex::prepare): no answer.
        bool prepareOnly = false;
    };
    // Called on the worker's thread with a request's generation and its result.
    using Answer = std::function<void(std::uint64_t generation, std::vector<SectionedMeetingIndex> result)>;

    explicit MeetingSearchWorker(Answer answer);
    // Abandons the search under way and waits for the thread.
    ~MeetingSearchWorker();
    MeetingSearchWorker(const MeetingSearchWorker&) = delete;
    MeetingSearchWorker& operator=(const MeetingSearchWorker&) = delete;

    void submit(Request request);

private:
    void run();

    Answer answer_;
    MeetingSearchIndex index_;  // the worker thread's only
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Request> waiting_;
    std::uint64_t newest_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestu
