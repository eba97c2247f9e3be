// Helpers shared by the workflow tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kestu::testing {

// Polls `condition` until it holds or a generous deadline passes; true when it held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace kestu::testing
