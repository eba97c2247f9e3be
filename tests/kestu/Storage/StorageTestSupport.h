#pragma once

#include "support/Eventually.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kestu::test {

using kestu::testing::TemporaryDirectory;

/// Waits for a condition that another thread makes true, with a generous deadline.
class Waiter {
public:
    template <class F>
    void update(F&& change)
    {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        condition_.notify_all();
    }

    /// True when `condition` held before the deadline.
    template <class P>
    bool waitFor(P&& condition, std::chrono::milliseconds deadline = kestu::testing::generousDeadline)
    {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, deadline, condition);
    }

    template <class F>
    auto withLock(F&& body)
    {
        std::lock_guard lock(mutex_);
        return body();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
};

}  // namespace kestu::test
