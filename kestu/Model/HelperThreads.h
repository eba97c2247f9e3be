// Work spread over a few threads of its own, for the rare large batch (a first search of a large
// library, a first list of its meetings) that is not worth a standing pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace kestu {

// Calls `item(i)` once for each i in [0, count), on the calling thread and on up to `threads - 1`
// helper threads that take the indices in turn. An `item` that returns false stops every thread
// before its next index. Where no thread can be started, the calling thread does the rest.
template <class Item>
void forEachOnHelperThreads(std::size_t count, std::size_t threads, Item&& item) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto work = [&] {
        for (std::size_t i = next++; i < count && !stopped; i = next++)
            if (!item(i)) stopped = true;
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
}

}  // namespace kestu
