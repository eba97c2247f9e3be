// A meeting's transcript as the copies of the meeting share it: copying a meeting copies no word.
// A store can also hand a transcript out unread, with a way to read it: it is read when it is
// first asked for (once, by whoever asks first; every copy sees that value) and kept from then
// on. A large library so holds in memory only the transcripts that were asked for.
#pragma once

#include "kestu/Model/Transcript.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestu {

// A store that keeps, beside each transcript it hands out unread, the transcript's search text
// (transcriptSearchText, SearchText.h), so that a search compares those and reads no transcript.
class StoredTranscriptSearch {
public:
    virtual ~StoredTranscriptSearch() = default;
    // Calls `row` with the key of each stored transcript and its search text, or with nothing for
    // a transcript whose search text the store does not hold (one written by another program):
    // that one is searched by reading it. Stops when `row` returns false. May be called on any
    // thread; throws what reading fails with.
    using Row = std::function<bool(std::string_view key, std::optional<std::string_view> searchText)>;
    virtual void forEachSearchText(const Row& row) const = 0;
};

class SharedTranscript {
public:
    // Reads a stored transcript; it may be called on any thread, more than once, and throws what
    // reading fails with (for a store, MeetingFailure).
    using Reader = std::function<std::optional<Transcript>()>;

    // No transcript.
    SharedTranscript() = default;
    // This transcript (none for an empty optional).
    SharedTranscript(std::optional<Transcript> transcript);  // NOLINT: a value converts implicitly
    // A stored transcript, read by `reader` when first asked for.
    static SharedTranscript unread(Reader reader);
    // The same for a transcript whose search text `search` keeps under `key`.
    static SharedTranscript unread(Reader reader, std::shared_ptr<const StoredTranscriptSearch> search,
                                   std::string key);

    // The store that keeps this transcript's search text, and its key there (null and empty for
    // a transcript that was not handed out so).
    const StoredTranscriptSearch* storedSearch() const;
    const std::string& storedSearchKey() const;

    // The transcript, read now when it has not been read yet. A failed read throws its failure
    // and is tried again at the next call.
    const std::optional<Transcript>& value() const;
    // Whether there may be a transcript: false only when there is none for certain. Reads nothing.
    bool mayHaveValue() const { return state_ != nullptr; }
    bool isRead() const;
    // Calls `body` with the transcript. One that has not been read is read for this call only and
    // not kept (for passes over many meetings that would otherwise keep every transcript).
    void visit(const std::function<void(const std::optional<Transcript>&)>& body) const;

    // The same for every copy of one value, different for values made apart (even equal ones);
    // 0 for no transcript.
    std::uintptr_t identity() const { return reinterpret_cast<std::uintptr_t>(state_.get()); }

    // Copies of one value are equal without reading it; otherwise the transcripts are compared.
    friend bool operator==(const SharedTranscript& a, const SharedTranscript& b);

private:
    struct State;
    std::shared_ptr<State> state_;  // null: no transcript
};

}  // namespace kestu
