#pragma once

#include <chrono>
#include <thread>

namespace kestu::testing {

// Polls the condition until it holds, with a generous deadline; it normally holds within
// milliseconds, and the deadline only bounds a test that would otherwise hang.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace kestu::testing
