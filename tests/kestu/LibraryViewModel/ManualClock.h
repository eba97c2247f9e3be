// A clock that moves only when the test advances it: due call-backs run in time order, on the
// test's thread, inside advance().
#pragma once

#include "kestu/LibraryViewModel/LibraryClock.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace kestu::testing {

// Keeps two times: now_ is the wall date reported by now(), and monotonic_ counts seconds since
// construction and orders the due times.
class ManualClock final : public LibraryClock {
public:
    explicit ManualClock(Date start = Date(1772357400)) : now_(start), monotonic_(0) {}

    Date now() override { return now_; }

    std::unique_ptr<ScheduledCall> callAfter(double seconds, std::function<void()> callback) override {
        // An entry is due at monotonic_ + seconds; the sequence number breaks ties, so call-backs
        // due at the same moment run in the order they were scheduled.
        auto entry = std::make_shared<Entry>(Entry{monotonic_ + seconds, sequence_++, std::move(callback)});
        entries_.push_back(entry);
        // The clock owns the entry and the handle holds only a weak reference, so dropping the
        // handle cancels a call-back that has not run yet.
        return std::make_unique<Handle>(entry);
    }

    // Moves both clocks on, running every call-back that falls due on the way.
    void advance(double seconds) {
        const double target = monotonic_ + seconds;
        for (;;) {
            // The list is rescanned on every round because a call-back may schedule or cancel
            // others; one that is scheduled during advance and falls due by target runs in this
            // same advance.
            std::erase_if(entries_, [](const auto& entry) { return !entry->callback; });
            auto next = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a->due < b->due || (a->due == b->due && a->sequence < b->sequence);
            });
            if (next == entries_.end() || (*next)->due > target) break;
            const auto entry = *next;
            // Example: at monotonic 0, callAfter(5, a) followed by advance(10) moves both clocks 5
            // seconds, runs a, then moves them the remaining 5.
            now_ = now_.addingTimeInterval(entry->due - monotonic_);
            monotonic_ = entry->due;
            // The call-back is cleared before it runs, so it never runs twice and a cancel from
            // inside it does nothing.
            auto callback = std::exchange(entry->callback, nullptr);
            callback();
        }
        now_ = now_.addingTimeInterval(target - monotonic_);
        monotonic_ = target;
    }

    // Call-backs still waiting.
    int pending() const {
        return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                              [](const auto& entry) { return static_cast<bool>(entry->callback); }));
    }

private:
    struct Entry {
        double due;
        long sequence;
        std::function<void()> callback;
    };
    class Handle final : public ScheduledCall {
    public:
        explicit Handle(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
        ~Handle() override { cancel(); }
        void cancel() override {
            // Once the entry has been erased the lock fails, and cancel does nothing.
            if (auto entry = entry_.lock()) entry->callback = nullptr;
        }

    private:
        std::weak_ptr<Entry> entry_;
    };

    Date now_;
    double monotonic_;
    long sequence_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};

} // namespace kestu::testing
