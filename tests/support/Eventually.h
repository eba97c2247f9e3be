#pragma once

#include <chrono>
#include <thread>

namespace kestu::testing {

// How long a test waits for a state that normally comes within milliseconds: long enough for a
// machine whose every core is busy with other work (a load of twice the cores), so that only a
// state that never comes ends the wait. It bounds a test that would otherwise hang.
inline constexpr std::chrono::seconds generousDeadline{60};

// Polls the condition until it holds, or the generous deadline passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = generousDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace kestu::testing
