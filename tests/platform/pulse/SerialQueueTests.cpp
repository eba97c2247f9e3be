#include "platform/pulse/SerialQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using platform::pulse::SerialQueue;

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
    std::vector<int> order;
    {
        SerialQueue queue("test queue");
        for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
        // Destruction runs what is queued.
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(SerialQueue, SyncWaitsForTheTaskAndPassesItsException) {
    SerialQueue queue("test queue");
    bool ran = false;
    bool onQueue = false;
    queue.sync([&] {
        ran = true;
        onQueue = queue.isCurrent();
        // A sync from the queue itself runs at once instead of waiting for itself.
        queue.sync([&] { EXPECT_TRUE(queue.isCurrent()); });
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}
