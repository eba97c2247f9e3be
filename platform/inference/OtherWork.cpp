/*
 * Estimates how many cores' worth of processor time other processes at normal priority used
 * between two looks. Each Sample holds monotonic wall time, this process's CPU time and the
 * machine's user-plus-system time from /proc/stat. The constructor takes the first Sample, and
 * each coresSinceLastLook call takes a new one, makes it the baseline and divides the others' time
 * by the elapsed wall time.
 */
#include "platform/inference/OtherWork.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <utility>

namespace platform::inference {

std::optional<double> normalPrioritySeconds(std::string_view procStat, long ticksPerSecond) {
    constexpr std::string_view kPrefix = "cpu ";
    if (ticksPerSecond <= 0 || !procStat.starts_with(kPrefix)) return std::nullopt;
    const char* p = procStat.data() + kPrefix.size();
    const char* end = procStat.data() + procStat.size();
    uint64_t fields[3] = {};  // user, nice, system
    // Fields are read in order user, nice, system; nice is parsed only to reach system.
    for (uint64_t& field : fields) {
        while (p < end && *p == ' ') ++p;
        const auto [next, error] = std::from_chars(p, end, field);
        if (error != std::errc{}) return std::nullopt;
        p = next;
    }
    // For example, user 1000 and system 200 at 100 ticks per second give 12 seconds.
    return static_cast<double>(fields[0] + fields[2]) / static_cast<double>(ticksPerSecond);
}

namespace {
double seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9; }
}  // namespace

OtherWork::OtherWork() : last_(take()) {}

OtherWork::Sample OtherWork::take() {
    Sample s;
    timespec wall{}, own{};
    clock_gettime(CLOCK_MONOTONIC, &wall);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    s.wallSeconds = seconds(wall);
    s.ownSeconds = seconds(own);
    const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char text[256];  // the first line is all that is needed
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0) return s;
    static const long ticks = sysconf(_SC_CLK_TCK);
    if (const auto machine = normalPrioritySeconds(std::string_view(text, static_cast<size_t>(n)), ticks)) {
        s.machineSeconds = *machine;
        s.valid = true;
    }
    return s;
}

double OtherWork::coresSinceLastLook() {
    const Sample now = take();
    // The baseline moves even when a sample is invalid, so the next call measures from now.
    const Sample before = std::exchange(last_, now);
    const double wall = now.wallSeconds - before.wallSeconds;
    if (!now.valid || !before.valid || wall <= 0) return 0;
    const double others = (now.machineSeconds - before.machineSeconds) - (now.ownSeconds - before.ownSeconds);
    // For example, machine +3.0 s and own +1.0 s over 0.5 s of wall time gives 4 cores; tick
    // rounding can make the difference negative, which yields 0.
    return others > 0 ? others / wall : 0;
}

}  // namespace platform::inference
