// Processes that each keep one core busy at a niceness, for the benchmarks that measure beside
// other work: two at normal priority are a video call's share, one per core at the lowest priority
// is a package update or an indexer, four at normal priority a build or a busy browser.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/ProcessFacts.h"

namespace kestu::bench {

class BusyNeighbours {
public:
    BusyNeighbours(int count, int niceness) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (niceness != 0 && ::nice(niceness) == -1) std::_Exit(1);
                volatile double x = 1;
                for (;;) x = x * 1.0000001 + 1e-9;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    // The processor time the neighbours have had so far (what the scheduler gave them beside the
    // work measured); each is a single thread.
    double processorSeconds() const {
        double total = 0;
        for (pid_t pid : pids_) total += threadTimesOf("/proc/" + std::to_string(pid) + "/schedstat").runSeconds;
        return total;
    }
    ~BusyNeighbours() {
        for (pid_t pid : pids_) ::kill(pid, SIGTERM);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    BusyNeighbours(const BusyNeighbours&) = delete;
    BusyNeighbours& operator=(const BusyNeighbours&) = delete;

private:
    std::vector<pid_t> pids_;
};

}  // namespace kestu::bench
