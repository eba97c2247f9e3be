// The compute pool's parallel loops beside idle-priority work, on arithmetic alone: a fixed amount
// of it cut into regions of a given length (four pieces per thread, as the engines cut their loops),
// run by one caller or by two at once (the transcription and the diarizer), on an idle machine and
// beside a busy process at niceness 19 on every core. The reference is the same arithmetic on as
// many threads, one per core, that never wait for one another: what the scheduler itself gives
// such processes.
// A loop waits for every piece, so a thread that loses its core for a scheduler tick while it holds
// one holds up the whole region; the shorter the regions, the more of those losses the loop feels.
// Each case takes a couple of seconds, so a change to the pool can be tried here before the road
// bench (bench/transcription_road), which takes minutes and is the one that counts.
//
//   bench_compute_pool [--seconds S] [--rounds N]
//
// --seconds is the arithmetic of one case in core-seconds (8 by default: one second on 8 cores);
// --rounds how many times each case runs idle and beside, in turn (5; the medians are compared).
// Prints each case's time over the ideal (its arithmetic spread evenly over the cores), idle and
// beside, and:
//   independent_beside_idle_priority_over_idle          threads that never wait for one another
//   pool_<C>_callers_<M>_ms_beside_idle_priority_over_idle  regions of M ms from C callers

#include "bench/support/BusyNeighbours.h"
#include "bench/support/ProcessFacts.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/inference/ComputePool.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::inference::ComputePool;

std::atomic<double> sink{0};

// A chain of dependent multiply-adds: arithmetic that takes the same time wherever it runs.
__attribute__((noinline)) double arithmetic(int64_t iterations, double x) {
    for (int64_t i = 0; i < iterations; ++i) x = x * 1.0000001 + 1e-9;
    return x;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double iterationsPerSecond() {
    const int64_t n = 200'000'000;
    const auto start = Clock::now();
    sink = arithmetic(n, sink.load() + 1);
    return static_cast<double>(n) / since(start);
}

struct Case {
    int callers;         // 0: independent threads, no regions
    double regionMs;
};

// Seconds for `coreSeconds` of arithmetic in the case's form.
double run(const Case& c, double coreSeconds, double rate) {
    ComputePool& pool = ComputePool::shared();
    const int threads = pool.threads();
    const auto total = static_cast<int64_t>(coreSeconds * rate);
    const auto start = Clock::now();
    // The cores the independent threads are held to, one each, as the pool's workers are: left to
    // itself the scheduler may stack two of them on one core beside busy processes, which is not
    // what is measured here. (Outlives the threads, which are joined below.)
    std::vector<int> cores;
    if (cpu_set_t allowed; c.callers == 0 && sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
    std::vector<std::thread> running;
    if (c.callers == 0) {
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] {
                if (!cores.empty()) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cores[static_cast<size_t>(t) % cores.size()], &one);
                    sched_setaffinity(0, sizeof one, &one);
                }
                sink = arithmetic(total / threads, 1);
            });
    } else {
        const int64_t pieces = 4 * static_cast<int64_t>(threads);
        const auto perRegion = static_cast<int64_t>(c.regionMs * 1e-3 * threads * rate);
        const int64_t perPiece = std::max<int64_t>(1, perRegion / pieces);
        const int64_t regions = std::max<int64_t>(1, total / (perPiece * pieces) / c.callers);
        for (int k = 0; k < c.callers; ++k)
            running.emplace_back([&] {
                for (int64_t r = 0; r < regions; ++r)
                    pool.parallelFor(pieces, 1, [&](int64_t begin, int64_t end) {
                        double x = 1;
                        for (int64_t p = begin; p < end; ++p) x = arithmetic(perPiece, x);
                        sink = x;
                    });
            });
    }
    for (auto& t : running) t.join();
    return since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string caseName(const Case& c) {
    if (c.callers == 0) return "independent";
    char name[64];
    std::snprintf(name, sizeof name, "pool_%d_callers_%g_ms", c.callers, c.regionMs);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    double coreSeconds = 8;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            coreSeconds = std::atof(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int cores = platform::inference::availableCores();
    const int threads = ComputePool::shared().threads();
    const double rate = iterationsPerSecond();
    const double ideal = coreSeconds / threads;
    std::printf("cores %d threads %d load_average %s\n", cores, threads, kestu::bench::loadAverage().c_str());
    const std::vector<Case> cases = {{0, 0}, {1, 0.25}, {1, 1}, {1, 4}, {1, 16}, {2, 0.25}, {2, 1}, {2, 4}, {2, 16}};
    for (const Case& c : cases) {
        std::vector<double> idle, beside;
        double neighbours = 0;
        for (int r = 0; r < rounds; ++r) {
            idle.push_back(run(c, coreSeconds, rate));
            kestu::bench::BusyNeighbours busy(cores, 19);
            ::usleep(200'000);  // until they run
            const double before = busy.processorSeconds();
            beside.push_back(run(c, coreSeconds, rate));
            neighbours += (busy.processorSeconds() - before) / (beside.back() * cores);
        }
        const std::string name = caseName(c);
        std::printf("# %s: idle %.3f, beside %.3f of the ideal; the neighbours had %.1f %% of the cores\n", name.c_str(),
                    median(idle) / ideal, median(beside) / ideal, 100 * neighbours / rounds);
        std::printf("%s_beside_idle_priority_over_idle %.3f\n", name.c_str(), median(beside) / median(idle));
    }
    std::printf("load_average_after %s\n", kestu::bench::loadAverage().c_str());
    return 0;
}
