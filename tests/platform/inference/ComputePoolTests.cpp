// The work-sharing pool: every item runs exactly once, a thread that stalls (before or while holding
// a piece) holds up no more than its own piece, late threads leave later regions intact, and errors
// reach the caller.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/inference/ComputePool.h"
#include "support/Eventually.h"

using namespace platform::inference;
using namespace std::chrono_literals;

namespace {

// Runs `f` on another thread and ends the test program (instead of hanging) when it takes more than
// a minute: a region that never returns cannot be abandoned, so the program aborts with the reason.
template <typename F>
void withinAMinute(F f) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "%s: the region never finished\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::abort();
    }
    done.get();
}

// Counts how often each item ran and which thread ran it.
struct Visits {
    explicit Visits(int64_t n) : count(static_cast<size_t>(n)), thread(static_cast<size_t>(n)) {}
    std::vector<std::atomic<int>> count;
    std::vector<std::atomic<int>> thread;
    void record(int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            count[static_cast<size_t>(i)].fetch_add(1);
            thread[static_cast<size_t>(i)].store(computeThreadIndex());
        }
    }
    void expectEachOnce() const {
        for (size_t i = 0; i < count.size(); ++i) ASSERT_EQ(count[i].load(), 1) << "item " << i;
    }
    int byThread(int t) const {
        int n = 0;
        for (const auto& v : thread) n += v.load() == t;
        return n;
    }
};

// Waits up to 10 s for `ready` to hold; whether it does.
template <typename Ready>
bool waitFor(const Ready& ready) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return ready();
}

// A first caller's region, opened on a thread of its own by `openFirst(secondDone)`, stays open
// until a second caller's region of 64 items has finished; the second opens once `firstRunning()`
// holds (at most 10 s later). The second caller's first piece waits for a worker to have run one of
// its pieces, which a region run by its caller alone would wait for in vain. Every item runs once;
// `ranOn` gets the thread of each. Whether a worker helped.
template <typename OpenFirst, typename FirstRunning>
bool aSecondRegionBeside(ComputePool& pool, const OpenFirst& openFirst, const FirstRunning& firstRunning,
                         std::vector<std::thread::id>& ranOn, std::thread::id& firstCaller) {
    std::atomic<bool> secondDone{false}, helped{false};
    std::thread first([&] {
        firstCaller = std::this_thread::get_id();
        openFirst(secondDone);
    });
    EXPECT_TRUE(waitFor(firstRunning));
    Visits visits(64);
    bool callerWaited = false;
    ranOn.assign(64, {});
    pool.parallelFor(64, 1, [&](int64_t b, int64_t e) {
        if (computeThreadIndex() != 0) {
            helped.store(true);
        } else if (!callerWaited) {
            callerWaited = true;
            waitFor([&] { return helped.load(); });
        }
        for (int64_t i = b; i < e; ++i) ranOn[static_cast<size_t>(i)] = std::this_thread::get_id();
        visits.record(b, e);
    });
    secondDone.store(true);
    first.join();
    visits.expectEachOnce();
    return helped.load();
}

}  // namespace

TEST(ComputePool, EveryItemRunsOnceWhateverTheSizes) {
    ComputePool pool(ComputePool::Options{.threads = 4});
    struct Case {
        int64_t count, piece;
    };
    for (const Case c : {Case{1, 1}, Case{7, 1}, Case{7, 3}, Case{100, 7}, Case{4096, 1}, Case{5, 100}, Case{0, 1}}) {
        for (int repeat = 0; repeat < 50; ++repeat) {
            Visits visits(c.count);
            pool.parallelFor(c.count, c.piece, [&](int64_t b, int64_t e) {
                ASSERT_LE(e - b, c.piece);
                visits.record(b, e);
            });
            visits.expectEachOnce();
        }
    }
}

TEST(ComputePool, AWorkerThatHasNotStartedIsNotWaitedFor) {
    // Worker 1 is held before it claims anything (as if another process had its core) until the
    // region has returned: the others, the caller included, do all of it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> stalls{0};
    ComputePool pool(ComputePool::Options{.threads = 3, .beforeClaim = [&](int thread) {
                                              if (thread == 1 && stalls.fetch_add(1) == 0) released.wait();
                                          }});
    Visits visits(64);
    withinAMinute([&] { pool.parallelFor(64, 1, [&](int64_t b, int64_t e) { visits.record(b, e); }); });
    visits.expectEachOnce();
    EXPECT_EQ(visits.byThread(1), 0);
    release.set_value();

    // The late worker wakes into a finished region and touches nothing of it; later regions are whole.
    for (int repeat = 0; repeat < 20; ++repeat) {
        Visits again(200);
        withinAMinute([&] { pool.parallelFor(200, 3, [&](int64_t b, int64_t e) { again.record(b, e); }); });
        again.expectEachOnce();
    }
}

TEST(ComputePool, AWorkerStalledInAPieceHoldsUpOnlyThatPiece) {
    // The first piece that worker 1 runs blocks until every other piece has run: the region can
    // finish only if the other threads took all the rest.
    constexpr int64_t kPieces = 48;
    std::atomic<int64_t> finished{0};
    std::atomic<bool> stalled{false};
    ComputePool pool(ComputePool::Options{.threads = 4});
    Visits visits(kPieces);
    withinAMinute([&] {
        pool.parallelFor(kPieces, 1, [&](int64_t b, int64_t e) {
            if (computeThreadIndex() == 1 && !stalled.exchange(true)) {
                const auto until = std::chrono::steady_clock::now() + 30s;
                while (finished.load() < kPieces - 1 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(1ms);
            }
            visits.record(b, e);
            finished.fetch_add(1);
        });
    });
    visits.expectEachOnce();
    if (stalled.load()) {
        EXPECT_EQ(visits.byThread(1), 1) << "the stalled worker ran only the piece it held";
    }
}

TEST(ComputePool, LoopsInsideLoopsRunInPlaceAndErrorsReachTheCaller) {
    ComputePool pool(ComputePool::Options{.threads = 4});
    Visits visits(32 * 16);
    pool.parallelFor(32, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const int outer = computeThreadIndex();
            pool.parallelFor(16, 1, [&](int64_t ib, int64_t ie) {
                EXPECT_EQ(computeThreadIndex(), outer);
                visits.record(i * 16 + ib, i * 16 + ie);
            });
        }
    });
    visits.expectEachOnce();

    EXPECT_THROW(pool.parallelFor(100, 1,
                                  [&](int64_t b, int64_t) {
                                      if (b == 57) throw std::runtime_error("piece 57");
                                  }),
                 std::runtime_error);
    Visits after(100);
    pool.parallelFor(100, 1, [&](int64_t b, int64_t e) { after.record(b, e); });
    after.expectEachOnce();
}

TEST(ComputePool, TwoCallersAtOnceBothFinish) {
    ComputePool pool(ComputePool::Options{.threads = 4});
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&] {
            for (int repeat = 0; repeat < 200; ++repeat) {
                std::vector<std::atomic<int>> seen(257);
                pool.parallelFor(257, 5, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i) seen[static_cast<size_t>(i)].fetch_add(1);
                });
                for (auto& s : seen) failures += s.load() != 1;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(ComputePool, ASecondCallerGetsTheWorkersHelpWhileTheFirstRegionRuns) {
    // The first caller's region stays open until the second caller's has finished (as the
    // transcription's loops run while the diarizer's do), its two pieces taken once it has started.
    ComputePool pool(ComputePool::Options{.threads = 4});
    withinAMinute([&] {
        std::vector<std::thread::id> ranOn;
        std::thread::id firstCaller;
        std::atomic<bool> firstStarted{false};
        const bool helped = aSecondRegionBeside(
            pool,
            [&](const std::atomic<bool>& secondDone) {
                pool.parallelFor(2, 1, [&](int64_t, int64_t) {
                    firstStarted.store(true);
                    waitFor([&] { return secondDone.load(); });
                });
            },
            [&] { return firstStarted.load(); }, ranOn, firstCaller);
        EXPECT_TRUE(helped);
    });
}

TEST(ComputePool, WorkersInLongPiecesTakeTheOtherCallersPiecesBetweenTheirSteps) {
    // Every thread of the first caller's region holds one of its long pieces until the second
    // caller's region has finished, asking between its steps for the other region's pieces: without
    // that help no worker would run a piece of the second region. The first caller itself never
    // helps: its pieces run with the index of every caller, which the second caller's pieces use too.
    ComputePool pool(ComputePool::Options{.threads = 4});
    withinAMinute([&] {
        std::vector<std::thread::id> ranOn;
        std::thread::id firstCaller;
        std::atomic<int> longStarted{0};
        const bool helped = aSecondRegionBeside(
            pool,
            [&](const std::atomic<bool>& secondDone) {
                pool.parallelFor(
                    4, 1,
                    [&](int64_t, int64_t) {
                        longStarted.fetch_add(1);
                        while (!secondDone.load()) {
                            pool.helpShortRegions();
                            std::this_thread::sleep_for(100us);
                        }
                    },
                    true);
            },
            [&] { return longStarted.load() == 4; }, ranOn, firstCaller);
        EXPECT_TRUE(helped);
        for (size_t i = 0; i < ranOn.size(); ++i) EXPECT_NE(ranOn[i], firstCaller) << "item " << i;
    });
}

TEST(ComputePool, TheSharedPoolFollowsTheAffinityMask) {
    EXPECT_GE(availableCores(), 1);
    EXPECT_LE(availableCores(), static_cast<int>(std::thread::hardware_concurrency()));
    ComputePool pool;
    EXPECT_EQ(pool.threads(), availableCores());
    pool.setThreads(2);
    EXPECT_EQ(pool.threads(), 2);
}

// Regions of very different sizes back to back, so that a worker still leaving one region meets the
// next one being set up; with nested loops and several callers at once. Each region must run every
// item exactly once and return only when all of them have run.
TEST(ComputePool, ManyTinyRegionsBackToBackFromSeveralCallers) {
    ComputePool pool(ComputePool::Options{.threads = 6, .spin = std::chrono::microseconds{20}});
    std::atomic<int> failures{0};
    const auto caller = [&](int seed) {
        uint32_t rng = 2463534242u + static_cast<uint32_t>(seed);
        for (int repeat = 0; repeat < 50000 && failures.load() == 0; ++repeat) {
            rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
            // Alternately few and many pieces: a stale claim on the last region's cursor would fall
            // inside the next region's range.
            const int64_t count = (repeat % 2 == 0) ? 2 + rng % 3 : 40 + rng % 60;
            const bool nested = rng % 7 == 0;
            std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
            std::atomic<int64_t> finished{0};
            pool.parallelFor(count, 1, [&](int64_t b, int64_t e) {
                for (int64_t i = b; i < e; ++i) {
                    if (nested) {
                        std::atomic<int> inner{0};
                        pool.parallelFor(5, 1, [&](int64_t ib, int64_t ie) { inner += static_cast<int>(ie - ib); });
                        if (inner.load() != 5) failures.fetch_add(1);
                    }
                    seen[static_cast<size_t>(i)].fetch_add(1);
                    finished.fetch_add(1);
                }
            });
            // Every piece has finished when the region returns (none is still running on a worker).
            if (finished.load() != count) failures.fetch_add(1);
            for (auto& s : seen) {
                if (s.load() != 1) failures.fetch_add(1);
            }
        }
    };
    withinAMinute([&] {
        std::vector<std::thread> callers;
        for (int c = 0; c < 3; ++c) callers.emplace_back(caller, c);
        for (auto& t : callers) t.join();
    });
    EXPECT_EQ(failures.load(), 0);
}

TEST(ComputePool, StatisticsCountEveryRegionAndItsPieces) {
    ComputePool pool(ComputePool::Options{.threads = 4});
    pool.parallelFor(100, 7, [](int64_t, int64_t) {});  // 15 pieces
    pool.parallelFor(10, 1, [](int64_t, int64_t) {});   // 10 pieces
    pool.parallelFor(5, 100, [](int64_t, int64_t) {});  // one piece: runs in place, not a region
    const ComputePool::Statistics s = pool.statistics();
    EXPECT_EQ(s.regions, 2);
    EXPECT_EQ(s.pieces, 25);
    EXPECT_GE(s.waitSeconds, 0.0);
    EXPECT_LE(s.waitSeconds, s.regionSeconds);
    // A worker that starts late (a loaded machine, or the thread sanitizer) makes a long wait of a
    // region, so their number is not fixed; what is counted as long took over a millisecond each,
    // and is part of the waiting.
    EXPECT_GE(s.longWaitSeconds, 0.001 * static_cast<double>(s.longWaits));
    EXPECT_LE(s.longWaitSeconds, s.waitSeconds);
    // Idle workers go to sleep after their brief spin, and each time counts.
    EXPECT_TRUE(kestu::testing::eventually([&] { return pool.statistics().workerSleeps >= 3; }))
        << "three idle workers slept " << pool.statistics().workerSleeps << " times";
}

// Two places that open regions, for the record of where regions were opened (not cloned or merged
// with their callers, so each opens its regions from one place).
[[gnu::noipa]] void regionsFromHere(ComputePool& pool, int regions) {
    for (int r = 0; r < regions; ++r) pool.parallelFor(8, 1, [](int64_t, int64_t) {});
}
[[gnu::noipa]] void regionsFromThere(ComputePool& pool, int regions) {
    for (int r = 0; r < regions; ++r) pool.parallelFor(8, 1, [](int64_t, int64_t) {});
}

TEST(ComputePool, RecordsRegionsByWhereTheyWereOpenedWhileAsked) {
    ComputePool pool(ComputePool::Options{.threads = 3});
    regionsFromHere(pool, 2);  // before recording: not counted
    pool.recordCallSites(true);
    regionsFromHere(pool, 3);
    regionsFromThere(pool, 2);
    pool.parallelFor(1, 1, [](int64_t, int64_t) {});  // runs in place: no region
    pool.recordCallSites(false);
    regionsFromThere(pool, 4);  // after: not counted
    std::vector<ComputePool::CallSite> sites = pool.callSites();
    ASSERT_EQ(sites.size(), 2u);
    std::sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a.regions > b.regions; });
    EXPECT_EQ(sites[0].regions, 3);
    EXPECT_EQ(sites[1].regions, 2);
    // One of the callers lies in the function that opened the regions (the innermost, unless the
    // pool's loop template was not inlined into it: then its copies for the two places may even be
    // one function).
    const auto within = [](const ComputePool::CallSite& site, void (*function)(ComputePool&, int)) {
        const auto f = reinterpret_cast<uintptr_t>(function);
        return std::any_of(site.callers.begin(), site.callers.end(), [&](const void* address) {
            const auto a = reinterpret_cast<uintptr_t>(address);
            return a > f && a < f + 4096;
        });
    };
    EXPECT_TRUE(within(sites[0], regionsFromHere));
    EXPECT_TRUE(within(sites[1], regionsFromThere));
    for (const auto& site : sites) {
        EXPECT_GT(site.regionSeconds, 0.0);
        EXPECT_LE(site.waitSeconds, site.regionSeconds);
    }
}

TEST(ComputePool, ACallerWhoseRegionEndsSoonAfterItsOwnPiecesWaitsAwake) {
    // The worker's piece ends some 400 us after the caller's: the caller waits for it spinning
    // rather than asleep, since waking a sleeping thread can take longer than that. The caller's own
    // piece gives the worker a moment to take the other; counted only over the regions where it did
    // (a worker slow to wake leaves the caller both) and the caller's wait stayed short (on a
    // machine busy with other work the worker's piece can end much later).
    ComputePool pool(ComputePool::Options{.threads = 2});
    int shortWaits = 0, slept = 0;
    for (int region = 0; region < 2000 && shortWaits < 40; ++region) {
        std::atomic<bool> workerRan{false};
        const ComputePool::Statistics before = pool.statistics();
        pool.parallelFor(2, 1, [&](int64_t, int64_t) {
            if (computeThreadIndex() == 0) {
                std::this_thread::sleep_for(200us);
            } else {
                workerRan.store(true);
                std::this_thread::sleep_for(600us);
            }
        });
        const ComputePool::Statistics after = pool.statistics();
        if (!workerRan.load() || after.waitSeconds - before.waitSeconds > 0.0008) continue;
        ++shortWaits;
        slept += after.sleepingWaits > before.sleepingWaits;
    }
    if (shortWaits < 10) GTEST_SKIP() << "too busy a machine: only " << shortWaits << " regions waited briefly";
    EXPECT_EQ(slept, 0) << slept << " of " << shortWaits << " callers went to sleep for a wait under 0.8 ms";
}

TEST(ComputePool, StatisticsCountACallerThatWaitedLongAndSlept) {
    // A piece that a worker holds for 5 ms makes its caller wait longer than a millisecond, asleep
    // after its brief spin. The caller's own piece gives the worker a moment to take the other;
    // repeated until a worker did and the caller slept, since a worker slow to wake leaves the
    // caller both, and a caller switched out for the whole 5 ms finds the piece done.
    ComputePool pool(ComputePool::Options{.threads = 2});
    std::atomic<int> byWorker{0};
    for (int attempt = 0; attempt < 1000 && (byWorker.load() == 0 || pool.statistics().sleepingWaits == 0);
         ++attempt) {
        pool.parallelFor(2, 1, [&](int64_t, int64_t) {
            if (computeThreadIndex() == 0) {
                std::this_thread::sleep_for(200us);
            } else {
                byWorker.fetch_add(1);
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ASSERT_GT(byWorker.load(), 0) << "no worker ever took a piece";
    const ComputePool::Statistics s = pool.statistics();
    EXPECT_GE(s.longWaits, 1);
    EXPECT_GE(s.longWaitSeconds, 0.001 * static_cast<double>(s.longWaits));
    EXPECT_LE(s.longWaitSeconds, s.waitSeconds);
    EXPECT_GE(s.sleepingWaits, 1);
    EXPECT_GE(s.wakeSeconds, 0.0);
    EXPECT_LE(s.wakeSeconds, s.waitSeconds);
    EXPECT_GE(s.workerPieceSeconds, 0.005 * byWorker.load());
}

namespace {

std::vector<int> ownCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

void holdTo(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

// What a placed pool does to its threads' masks: each worker's as it joins a region, and the
// caller's inside and after its region. Runs on a thread held to `cores`, which makes the pool (so
// the pool is made for those cores) and then, with `callerCores`, narrows itself to them. With
// `secondCaller`, another thread keeps a region of two pieces open all the while (it waits in its
// own), as the transcription and the diarizer do side by side; once it has ended,
// the caller runs regions until the worker on the callers' second core has run a piece of one.
struct Placement {
    std::vector<std::vector<int>> workers;  // by thread index; empty: never joined
    std::vector<int> callerInside, callerAfter;
    std::vector<char> ranBesideSecondCaller;  // by thread index: ran a piece while both regions ran
    bool secondCoreBackAfter = false;         // that worker ran a piece once the second caller ended
};

Placement placementOf(const std::vector<int>& cores, int threads, const std::vector<int>& callerCores,
                      bool secondCaller) {
    Placement seen;
    std::thread([&] {
        holdTo(cores);
        std::mutex mutex;
        seen.workers.resize(static_cast<size_t>(threads));
        seen.ranBesideSecondCaller.resize(static_cast<size_t>(threads));
        ComputePool pool(ComputePool::Options{.threads = threads, .beforeClaim = [&](int t) {
            std::lock_guard lock(mutex);
            seen.workers[static_cast<size_t>(t)] = ownCores();
        }, .placeThreads = true});
        std::atomic<bool> stop{false};
        std::atomic<int> waiting{0};
        std::thread other;
        if (secondCaller) {
            other = std::thread([&] {
                // Again if the workers took both pieces before it could take one.
                while (!stop.load()) {
                    pool.parallelFor(2, 1, [&](int64_t, int64_t) {
                        if (computeThreadIndex() != 0) return;
                        waiting.fetch_add(1);
                        while (!stop.load()) std::this_thread::sleep_for(1ms);
                    });
                }
            });
            while (waiting.load() < 1) std::this_thread::sleep_for(1ms);
        }
        if (!callerCores.empty()) holdTo(callerCores);
        // Beside a second caller the worker on the callers' second core stays out (it may take a
        // piece of the first region, opened before it could know).
        const bool stepAside = secondCaller && cores.size() >= 4;
        // Regions until every worker has joined one (a worker may sleep through a short region) and
        // the caller has run a piece of one (busy, it may find every piece taken).
        for (int round = 0; round < 2000; ++round) {
            pool.parallelFor(threads * 4, 1, [&](int64_t, int64_t) {
                const int t = computeThreadIndex();
                if (t == 0) seen.callerInside = ownCores();
                if (round > 0) seen.ranBesideSecondCaller[static_cast<size_t>(t)] = secondCaller;
                std::this_thread::sleep_for(200us);
            });
            std::lock_guard lock(mutex);
            bool all = !seen.callerInside.empty();
            for (int t = stepAside ? 2 : 1; t < threads; ++t) all &= !seen.workers[static_cast<size_t>(t)].empty();
            if (all && round >= 20) break;  // some rounds in any case, to see who takes part in them
        }
        seen.callerAfter = ownCores();
        stop.store(true);
        if (other.joinable()) other.join();
        for (int round = 0; round < 2000 && !seen.secondCoreBackAfter; ++round) {
            pool.parallelFor(threads * 4, 1, [&](int64_t, int64_t) {
                if (computeThreadIndex() == 1) seen.secondCoreBackAfter = true;
                std::this_thread::sleep_for(200us);
            });
        }
    }).join();
    return seen;
}

}  // namespace

TEST(ComputePool, APlacedPoolKeepsEachWorkerOnACoreOfItsOwnAndTwoCallersOnTheFirstTwo) {
    const std::vector<int> cores = ownCores();
    if (cores.size() < 4) GTEST_SKIP() << "needs four cores";
    const int threads = static_cast<int>(cores.size());
    const Placement seen = placementOf(cores, threads, {}, true);
    std::vector<int> used;
    EXPECT_FALSE(seen.ranBesideSecondCaller[1]) << "the worker on the callers' second core stays out of two callers' way";
    EXPECT_TRUE(seen.secondCoreBackAfter) << "and comes back for a lone caller";
    for (int t = 1; t < threads; ++t) {
        const auto& mask = seen.workers[static_cast<size_t>(t)];
        if (t == 1 && mask.empty()) continue;  // it need not have joined the second caller's region
        ASSERT_EQ(mask.size(), 1u) << "worker " << t;
        used.push_back(mask[0]);
        EXPECT_NE(mask[0], cores[0]) << "the first core is the callers'";
    }
    std::sort(used.begin(), used.end());
    EXPECT_EQ(std::adjacent_find(used.begin(), used.end()), used.end()) << "two workers share a core";
    EXPECT_EQ(seen.callerInside, (std::vector<int>{cores[0], cores[1]}));
    EXPECT_EQ(seen.callerAfter, cores) << "the caller gets its own mask back after its region";
}

TEST(ComputePool, APlacedPoolLeavesAloneWhatItNeedNotPlace) {
    const std::vector<int> cores = ownCores();
    if (cores.size() < 4) GTEST_SKIP() << "needs four cores";
    struct Case {
        const char* what;
        std::vector<int> poolCores, callerCores;
        bool secondCaller;
        std::vector<int> expectedWorker, expectedCallerInside;
    };
    const std::vector<int> two{cores[0], cores[1]};
    const std::vector<int> fourth{cores[3]};
    const Case cases[] = {
        // Too few cores to spare two for callers: every thread keeps the mask it was given.
        {"two cores", two, {}, true, two, two},
        // A lone caller has a core beside the workers' anyway.
        {"a lone caller", cores, {}, false, {}, cores},
        // A caller held by its owner to a core outside the callers' is not moved from it.
        {"a caller held elsewhere", cores, fourth, true, {}, fourth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int threads = static_cast<int>(c.poolCores.size());
        const Placement seen = placementOf(c.poolCores, threads, c.callerCores, c.secondCaller);
        if (!c.expectedWorker.empty()) {
            for (int t = 1; t < threads; ++t) EXPECT_EQ(seen.workers[static_cast<size_t>(t)], c.expectedWorker);
        }
        EXPECT_EQ(seen.callerInside, c.expectedCallerInside);
        EXPECT_EQ(seen.callerAfter, c.callerCores.empty() ? c.poolCores : c.callerCores);
    }
}

TEST(ComputePool, AWorkerThatLosesItsCoreInAPieceFinishesItOnTheWaitingCallersCoreBesideOtherWork) {
    const std::vector<int> cores = ownCores();
    if (cores.size() < 4) GTEST_SKIP() << "needs four cores";
    // A worker past the callers' cores takes the part of a process that lost its core: once it holds
    // a piece, a busy thread takes its core and it drops to niceness 19, where it would run a few
    // milliseconds in every few hundred. Beside other work at normal priority the waiting caller
    // should move it onto its own core; beside none, or beside work at idle priority only, it is
    // left where it is.
    struct Case {
        bool besideOtherWork;
        double pieceSeconds;  // of the processor, if it is never moved
    };
    for (const Case c : {Case{true, 0.1}, Case{false, 0.02}}) {
        SCOPED_TRACE(c.besideOtherWork ? "beside other work at normal priority" : "beside none");
        std::atomic<int> victimCore{-1};
        std::atomic<pid_t> victimTid{0};
        std::atomic<bool> hogRunning{false}, stop{false}, ranElsewhere{false};
        std::thread hog([&] {
            while (victimCore.load() < 0 && !stop.load()) std::this_thread::sleep_for(1ms);
            if (stop.load()) return;
            holdTo({victimCore.load()});
            hogRunning.store(true);
            while (!stop.load()) {
            }
        });
        int64_t moved = 0;
        std::thread([&] {
            ComputePool pool(ComputePool::Options{.threads = static_cast<int>(cores.size()),
                                                  .otherWorkAtNormalPriority = [&] { return c.besideOtherWork; },
                                                  .placeThreads = true});
            holdTo({cores[0]});
            withinAMinute([&] {
                for (int round = 0; round < 2000 && victimCore.load() < 0; ++round) {
                    pool.parallelFor(static_cast<int64_t>(cores.size()) * 4, 1, [&](int64_t, int64_t) {
                        int expected = -1;
                        if (computeThreadIndex() < 2 || !victimCore.compare_exchange_strong(expected, sched_getcpu())) {
                            std::this_thread::sleep_for(200us);
                            return;
                        }
                        victimTid.store(static_cast<pid_t>(gettid()));
                        while (!hogRunning.load()) std::this_thread::sleep_for(100us);
                        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
                        // Until it runs elsewhere, or for its share of the processor: at niceness 19
                        // beside the busy thread, 0.1 s of it takes some seven seconds.
                        clockid_t own;
                        pthread_getcpuclockid(pthread_self(), &own);
                        const auto ran = [&] {
                            timespec ts{};
                            clock_gettime(own, &ts);
                            return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
                        };
                        for (const double start = ran(); !ranElsewhere.load() && ran() - start < c.pieceSeconds;)
                            if (sched_getcpu() != victimCore.load()) ranElsewhere.store(true);
                    });
                }
            });
            moved = pool.statistics().movedHolders;
            // Its piece done, the worker is back on its own core (or never left it).
            EXPECT_TRUE(kestu::testing::eventually([&] {
                cpu_set_t set;
                CPU_ZERO(&set);
                return sched_getaffinity(victimTid.load(), sizeof set, &set) == 0 && CPU_COUNT(&set) == 1 &&
                       CPU_ISSET(victimCore.load(), &set);
            }));
            stop.store(true);
        }).join();
        stop.store(true);
        hog.join();
        ASSERT_GE(victimCore.load(), 0) << "no worker past the callers' cores ever took a piece";
        if (c.besideOtherWork) {
            EXPECT_TRUE(ranElsewhere.load()) << "the worker finished its piece on its own core, behind the busy thread";
            EXPECT_GE(moved, 1);
        } else {
            EXPECT_FALSE(ranElsewhere.load()) << "a worker was moved with no other work at normal priority";
            EXPECT_EQ(moved, 0);
        }
    }
}
