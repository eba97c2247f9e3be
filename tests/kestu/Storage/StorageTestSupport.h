#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>

namespace kestu::test {

/// A private folder under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::random_device random;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / ("kestu-storage-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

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
    bool waitFor(P&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20))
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
