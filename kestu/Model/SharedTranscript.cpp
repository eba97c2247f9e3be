/*
 * Lets every copy of a meeting point to one shared State holding a transcript or a way to read it.
 * A transcript given at construction is stored and marked read at once. unread() keeps the reader
 * and, optionally, a search store and key. value() reads at most once through double-checked
 * locking. visit() reads without keeping, and equality compares identity before contents.
 */
#include "kestu/Model/SharedTranscript.h"

#include <atomic>
#include <mutex>

namespace kestu {

struct SharedTranscript::State {
    Reader reader;  // empty for a value given at construction
    std::mutex mutex;  // held while reading
    std::atomic<bool> read{false};
    std::optional<Transcript> value;  // set once, before `read`
    std::shared_ptr<const StoredTranscriptSearch> search;
    std::string searchKey;
};

SharedTranscript::SharedTranscript(std::optional<Transcript> transcript) {
    // An empty optional leaves state_ null, so mayHaveValue() is false and identity() is 0.
    if (!transcript) return;
    state_ = std::make_shared<State>();
    state_->value = std::move(transcript);
    // This release store pairs with the acquire loads in value() and isRead(), so a reader that
    // sees true also sees the value.
    state_->read.store(true, std::memory_order_release);
}

SharedTranscript SharedTranscript::unread(Reader reader) {
    SharedTranscript shared;
    shared.state_ = std::make_shared<State>();
    shared.state_->reader = std::move(reader);
    return shared;
}

SharedTranscript SharedTranscript::unread(Reader reader, std::shared_ptr<const StoredTranscriptSearch> search,
                                          std::string key) {
    SharedTranscript shared = unread(std::move(reader));
    shared.state_->search = std::move(search);
    shared.state_->searchKey = std::move(key);
    return shared;
}

const StoredTranscriptSearch* SharedTranscript::storedSearch() const { return state_ ? state_->search.get() : nullptr; }

const std::string& SharedTranscript::storedSearchKey() const {
    // Static empty results let these return references when there is no state.
    static const std::string none;
    return state_ ? state_->searchKey : none;
}

const std::optional<Transcript>& SharedTranscript::value() const {
    static const std::optional<Transcript> none;
    if (!state_) return none;
    State& state = *state_;
    // The acquire fast path skips the mutex once read; under the lock the flag is checked again so
    // two first callers read only once. If the reader throws, read stays false and the next call
    // tries again.
    if (!state.read.load(std::memory_order_acquire)) {
        std::lock_guard lock(state.mutex);
        if (!state.read.load(std::memory_order_relaxed)) {
            state.value = state.reader();
            state.read.store(true, std::memory_order_release);
        }
    }
    return state.value;
}

bool SharedTranscript::isRead() const { return !state_ || state_->read.load(std::memory_order_acquire); }

void SharedTranscript::visit(const std::function<void(const std::optional<Transcript>&)>& body) const {
    if (isRead()) {
        body(value());
        return;
    }
    // The reader runs outside the mutex, and its result is neither stored nor marks the state
    // read.
    body(state_->reader());
}

bool operator==(const SharedTranscript& a, const SharedTranscript& b) {
    // Shared state means equal without reading; otherwise value() on each side may read both
    // transcripts.
    if (a.state_ == b.state_) return true;
    return a.value() == b.value();
}

}  // namespace kestu
