// What the compute pool reads of other processes' work: the machine's time at normal priority from
// /proc/stat, and the share of it that other processes had.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/inference/OtherWork.h"
#include "support/Eventually.h"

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

namespace {

// The processor time of a process, from the kernel's own clock of it; nothing when it cannot be read.
std::optional<double> processorSeconds(pid_t pid) {
    clockid_t clock;
    timespec time{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &time) != 0) return std::nullopt;
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

}  // namespace

TEST(OtherWork, CountsOtherProcessesBusyAtNormalPriority) {
    // Two busy processes at normal priority: whatever processor time they had since the last look
    // is counted, and whatever else runs beside the test can only add to it. How much they get
    // depends on what else the machine runs, so the test waits until they have had a second
    // between them, and compares with what they had. The machine's counters advance by scheduler
    // ticks, charged whole to whatever runs at each; over a second that is within a few hundredths.
    // Children inherit the test's niceness (under `nice`, its time is counted apart): each sets its
    // own back to 0, which needs the privilege to raise a priority when the test runs above 0.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const auto start = std::chrono::steady_clock::now();
    OtherWork other;
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(pipeEnds[0]);
            const char normal = setpriority(PRIO_PROCESS, 0, 0) == 0 ? 1 : 0;
            if (write(pipeEnds[1], &normal, 1) != 1) _exit(1);
            for (;;) asm volatile("");
        }
        if (child > 0) children.push_back(child);
    }
    close(pipeEnds[1]);
    bool normalPriority = true;
    for (size_t i = 0; i < children.size(); ++i) {
        char normal = 0;
        normalPriority = read(pipeEnds[0], &normal, 1) == 1 && normal == 1 && normalPriority;
    }
    close(pipeEnds[0]);
    const auto childrenSeconds = [&] {
        double sum = 0;
        for (const pid_t child : children) sum += processorSeconds(child).value_or(0);
        return sum;
    };
    double had = 0;
    while (normalPriority && children.size() == 2 && (had = childrenSeconds()) < 1.0 &&
           std::chrono::steady_clock::now() - start < kestu::testing::generousDeadline) {
        std::this_thread::sleep_for(10ms);
    }
    const double cores = other.coresSinceLastLook();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ended before anything is checked, so that a failure leaves no process spinning.
    for (const pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(children.size(), 2u) << "could not start the busy processes";
    if (!normalPriority) {
        GTEST_SKIP() << "the test runs at niceness " << getpriority(PRIO_PROCESS, 0)
                     << " and may not start processes at normal priority";
    }
    ASSERT_GE(had, 1.0) << "the busy processes did not get a second of processor time";
    EXPECT_GE(cores * wall, 0.8 * had - 0.1) << cores << " cores over " << wall << " s, while the busy processes had "
                                            << had << " s";
}
