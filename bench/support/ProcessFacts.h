// Facts about this process and the machine that the benchmarks print beside their ratios.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The 1-, 5- and 15-minute load averages, as the kernel prints them.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace kestu::bench
