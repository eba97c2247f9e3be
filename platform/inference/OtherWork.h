#pragma once
// How much of the machine other processes at normal priority take: the compute pool moves a worker
// that lost its core only beside them (see ComputePool::Options::placeThreads).

#include <optional>
#include <string_view>

namespace platform::inference {

// The machine's processor time at normal priority so far, in seconds: the "user" and "system" of
// /proc/stat's first line, in `ticksPerSecond`. The time of processes at a niceness above 0 is
// counted apart ("nice") and left out. Nothing when the text is not such a line.
std::optional<double> normalPrioritySeconds(std::string_view procStat, long ticksPerSecond);

// The cores' worth of time other processes at normal priority had since the last look.
class OtherWork {
public:
    OtherWork();
    // Since the last call (the first: since construction); 0 when the counters cannot be read. The
    // machine counts by scheduler ticks, so over less than a tenth of a second it says little. This
    // process's own threads run at normal priority and are left out.
    double coresSinceLastLook();

private:
    struct Sample {
        double wallSeconds = 0, machineSeconds = 0, ownSeconds = 0;
        bool valid = false;
    };
    static Sample take();
    Sample last_;
};

}  // namespace platform::inference
