// What the compute pool reads of other processes' work: the machine's time at normal priority from
// /proc/stat, and the share of it that other processes had.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/inference/OtherWork.h"

using namespace platform::inference;
using namespace std::chrono_literals;

TEST(OtherWork, ReadsTheTimeAtNormalPriorityFromTheMachinesFirstLine) {
    struct Case {
        std::string_view text;
        long ticksPerSecond;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        // user, nice, system, idle, ...: niceness above 0 is counted apart and left out.
        {"cpu  1200 5000 300 90000 40 0 12 0 0 0\ncpu0 150 625 37 11250 5 0 1 0 0 0\n", 100, 15.0},
        {"cpu  1200 5000 300 90000 40 0 12 0 0 0\n", 250, 6.0},
        {"cpu 7 0 3 1", 100, 0.1},
        {"cpu0 150 625 37 11250 5 0 1 0 0 0\n", 100, std::nullopt},  // a core's line, not the machine's
        {"cpu  12 5", 100, std::nullopt},
        {"cpu  x 5 3", 100, std::nullopt},
        {"", 100, std::nullopt},
        {"cpu  1200 5000 300 90000", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<double> got = normalPrioritySeconds(c.text, c.ticksPerSecond);
        ASSERT_EQ(got.has_value(), c.seconds.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.seconds, 1e-9);
        }
    }
}

TEST(OtherWork, CountsOtherProcessesBusyAtNormalPriority) {
    // Two busy processes for half a second: at least one and a half cores' worth since the last look,
    // whatever else runs beside the test (it can only add to it). Processes at idle priority cannot
    // be counted on to run while the tests load the machine; their column is read as the table above
    // shows.
    OtherWork other;
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            for (;;) asm volatile("");
        }
        if (child > 0) children.push_back(child);
    }
    std::this_thread::sleep_for(500ms);
    const double cores = other.coresSinceLastLook();
    // Ended before anything is checked, so that a failure leaves no process spinning.
    for (const pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(children.size(), 2u) << "could not start the busy processes";
    EXPECT_GE(cores, 1.5);
}
