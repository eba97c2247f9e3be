// Facts about this process and the machine that the benchmarks print beside their ratios.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kestu::bench {

// A "VmHWM:"-style line of /proc/self/status, in kB (0 when absent).
inline long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    }
    return 0;
}

// Sets the process's resident peak ("VmHWM:") back to what is resident now, so that a later
// reading gives the peak of what follows (Linux: "5" written to /proc/self/clear_refs). False when
// the kernel does not allow it.
inline bool resetResidentPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// The 1-, 5- and 15-minute load averages, as the kernel prints them.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The time threads have run and have waited, runnable, for a processor (Linux: schedstat), in
// seconds; zeros where the kernel keeps no count.
struct ThreadTimes {
    double runSeconds = 0;
    double queuedSeconds = 0;
};
inline ThreadTimes threadTimesOf(const std::string& schedstatPath) {
    ThreadTimes times;
    std::ifstream in(schedstatPath);
    double run = 0, queued = 0;
    if (in >> run >> queued) times = {run * 1e-9, queued * 1e-9};
    return times;
}
// The calling thread's.
inline ThreadTimes thisThreadTimes() { return threadTimesOf("/proc/thread-self/schedstat"); }

// This process's threads alive now, summed by thread name (those whose name starts with `prefix`).
inline std::map<std::string, ThreadTimes> threadTimesByName(const std::string& prefix = "") {
    std::map<std::string, ThreadTimes> byName;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return byName;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string folder = std::string("/proc/self/task/") + task->d_name;
        std::string name;
        std::getline(std::ifstream(folder + "/comm"), name);
        if (name.rfind(prefix, 0) != 0) continue;
        const ThreadTimes t = threadTimesOf(folder + "/schedstat");
        byName[name].runSeconds += t.runSeconds;
        byName[name].queuedSeconds += t.queuedSeconds;
    }
    ::closedir(tasks);
    return byName;
}

// This process's threads alive now, all together.
inline ThreadTimes threadTimes() {
    ThreadTimes times;
    for (const auto& [name, t] : threadTimesByName()) {
        times.runSeconds += t.runSeconds;
        times.queuedSeconds += t.queuedSeconds;
    }
    return times;
}

// Runs a measuring child (a shell command) and reads the "key value" lines it prints; with
// `echo` each line is also passed on as it arrives. A failing child is reported on stderr and
// leaves only the figures it printed.
inline std::map<std::string, double> runForFigures(const std::string& command, bool echo) {
    std::map<std::string, double> values;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return values;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        if (echo) {
            std::fputs(line, stdout);
            std::fflush(stdout);
        }
        std::istringstream s(line);
        std::string key;
        double v;
        if (s >> key >> v) values[key] = v;
    }
    std::fflush(stdout);
    if (::pclose(p) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return values;
}

}  // namespace kestu::bench
