// The outcome of one piece of work shared by several waiters (single-flight). The work publishes
// its result or failure once; every waiter gets the same outcome. A waiter whose stop token
// fires stops waiting with CancellationError and leaves the work alone.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "kestu/Model/CancellationError.h"

namespace kestu {

template <class T = std::monostate>
class SharedTask {
public:
    void succeed(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            done_ = true;
        }
        changed_.notify_all();
    }

    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            done_ = true;
        }
        changed_.notify_all();
    }

    T wait(std::stop_token stop = {}) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return done_; })) throw CancellationError();
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
};

}  // namespace kestu
