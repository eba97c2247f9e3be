#include "platform/inference/ComputePool.h"

#include <sched.h>
#include <time.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTU_PAUSE() _mm_pause()
#else
#define KESTU_PAUSE() std::atomic_signal_fence(std::memory_order_seq_cst)
#endif

namespace platform::inference {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int tlsThreadIndex = 0;
thread_local bool tlsInRegion = false;

// Spins until `done` returns true or the time is up; true when done.
template <typename Done>
bool spinUntil(std::chrono::microseconds budget, Done done) {
    if (done()) return true;
    if (budget.count() <= 0) return false;
    const auto until = Clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            KESTU_PAUSE();
            if (done()) return true;
        }
        if (Clock::now() >= until) return false;
    }
}

int64_t nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// The kernel's struct sched_attr (its header clashes with glibc's <sched.h>).
struct SchedulingAttributes {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // for SCHED_OTHER and SCHED_BATCH: the slice asked for, in ns
    uint64_t deadline;
    uint64_t period;
    uint32_t utilMin;
    uint32_t utilMax;
};

// Asks for time slices of `slice` on the calling thread, once per thread, keeping its policy and
// niceness. A kernel that has no slices of choice ignores the runtime; one that refuses changes
// nothing.
void askForShortSlices(std::chrono::microseconds slice) {
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
    thread_local bool asked = false;
    if (asked || slice.count() <= 0) return;
    asked = true;
    SchedulingAttributes attributes{};
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return;
    if (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH) return;
    attributes.size = sizeof attributes;
    attributes.flags = 0;
    attributes.runtime = static_cast<uint64_t>(std::chrono::nanoseconds(slice).count());
    ::syscall(SYS_sched_setattr, 0, &attributes, 0);
#else
    (void)slice;
#endif
}

int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Waits until `word` is no longer `seen`, or for `timeout` (0: no limit), or spuriously; with
// wakeWaiter, the kernel's futex on the atomic's own word (std::atomic's wait has no time limit).
void waitForChange(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::microseconds timeout) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    timespec limit{static_cast<time_t>(timeout.count() / 1'000'000), static_cast<long>(timeout.count() % 1'000'000) * 1000};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
              timeout.count() > 0 ? &limit : nullptr, nullptr, 0);
}
void wakeWaiter(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// A worker as the holder of a piece. A region's caller that waits for its last pieces looks at the
// workers that hold one of them: one whose piece has run long and whose run time stands still has
// lost its core (another process runs there, for up to a whole time slice, while every thread of
// the region waits for that piece). The caller then moves it to its own processor, which it leaves
// free by going to sleep; the worker goes back to its own processors when the piece ends.
struct PieceHolder {
    std::atomic<int> tid{0};
    std::atomic<const void*> region{nullptr};  // the region of the piece it holds
    std::atomic<int64_t> since{0};             // when it claimed that piece (steady ns); 0: none
    std::mutex moving;                         // orders a move with the piece's end
    bool moved = false;                        // guarded by `moving`
    cpu_set_t allowed{};                       // the worker's own processors, to go back to
};
// A region is published as one 64-bit word: its generation in the high half and the next unclaimed
// piece in the low half. A thread claims a piece by a compare-and-swap on that word, so a thread
// that wakes late, after its region has finished, finds another generation and touches nothing of
// the old one. The caller does not return (and so does not overwrite the description) until every
// claimed piece is done.
//
// A claim reads the number of pieces before its compare-and-swap, so that number must never change
// under a word that still looks claimable: a worker that read the finished region's word (every piece
// claimed) could otherwise read the next region's larger count, find the cursor below it, claim a
// piece that belongs to no region and count it in the next region's tally (which then finishes
// early, with a piece still running, or never). So the caller first closes the finished region's
// word (kClosed as its cursor, which no claim accepts), and only then rewrites the description and
// opens the next generation.
//
// Two callers (the transcription and the diarizer run side by side) each get a region of their own:
// the workers take pieces of both, so neither caller is left to run a whole loop alone on its own
// thread while the other has every worker.
namespace {
struct Region {
    static constexpr uint32_t kClosed = UINT32_MAX;

    std::atomic<uint64_t> word{0};
    std::atomic<uint32_t> pieces{0};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> piece{1};
    std::atomic<ComputePool::Body> body{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<uint32_t> done{0};
    std::atomic<int> callerWaiting{0};

    std::mutex errorMutex;
    std::exception_ptr error;

    std::mutex owner;  // held by the caller whose region this is

    uint32_t generation() const { return static_cast<uint32_t>(word.load(std::memory_order_acquire) >> 32); }

    // Claims and runs pieces of region `generation` until none is left, or `most` of them; whether
    // it ran any.
    bool work(uint32_t generation, uint32_t most = UINT32_MAX, PieceHolder* holder = nullptr) {
        bool ran = false;
        for (uint32_t claimed = 0; claimed < most;) {
            uint64_t current = word.load(std::memory_order_acquire);
            if (static_cast<uint32_t>(current >> 32) != generation) return ran;
            const uint32_t next = static_cast<uint32_t>(current);
            // Acquire: a count written after the word was closed makes the closing visible to the
            // compare-and-swap below, which then fails.
            const uint32_t total = pieces.load(std::memory_order_acquire);
            if (next == kClosed || next >= total) return ran;
            if (!word.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
                continue;
            }
            ran = true;
            ++claimed;
            const int64_t size = piece.load(std::memory_order_relaxed);
            const int64_t begin = static_cast<int64_t>(next) * size;
            const int64_t end = std::min(count.load(std::memory_order_relaxed), begin + size);
            if (holder) {
                holder->region.store(this, std::memory_order_relaxed);
                holder->since.store(steadyNanoseconds(), std::memory_order_release);
            }
            try {
                body.load(std::memory_order_relaxed)(context.load(std::memory_order_relaxed), begin, end);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            if (holder) {
                std::lock_guard lock(holder->moving);
                holder->since.store(0, std::memory_order_relaxed);
                if (holder->moved) {
                    holder->moved = false;
                    ::sched_setaffinity(0, sizeof holder->allowed, &holder->allowed);
                }
            }
            const uint32_t finished = done.fetch_add(1) + 1;
            if (finished == total && callerWaiting.load() != 0) wakeWaiter(done);
        }
        return ran;
    }
};
}  // namespace

struct ComputePool::State {
    // Regions that can run at once; a further caller runs its loop itself.
    static constexpr int kRegions = 2;

    Options options;
    Region regions[kRegions];
    std::atomic<uint32_t> opened{0};  // counts regions opened, in any slot: what idle workers watch
    std::atomic<uint32_t> wake{0};
    std::atomic<int> sleepers{0};
    std::atomic<int> active{1};
    std::atomic<bool> stopping{false};

    std::atomic<int64_t> regionsRun{0}, piecesRun{0}, regionNanoseconds{0}, waitNanoseconds{0};

    std::mutex workersMutex;  // guards `workers` and `holders`
    std::vector<std::thread> workers;
    std::vector<std::unique_ptr<PieceHolder>> holders;  // one per worker; grows only between regions

    void workerLoop(int index, PieceHolder* holder) {
        askForShortSlices(options.slice);
        holder->tid.store(static_cast<int>(::gettid()));
        ::sched_getaffinity(0, sizeof holder->allowed, &holder->allowed);
        tlsThreadIndex = index;
        tlsInRegion = true;  // a loop inside a piece runs where it is
        uint32_t seen = opened.load();
        for (;;) {
            const uint32_t ticket = wake.load();
            const auto somethingOpened = [&] {
                return opened.load() != seen || stopping.load(std::memory_order_relaxed);
            };
            if (!spinUntil(options.spin, somethingOpened)) {
                sleepers.fetch_add(1);
                if (!somethingOpened()) wake.wait(ticket);
                sleepers.fetch_sub(1);
                continue;
            }
            if (stopping.load()) return;
            // Read before the regions are looked at: a region opened after this is seen next time.
            seen = opened.load();
            if (index >= active.load(std::memory_order_relaxed)) continue;
            if (options.beforeClaim) options.beforeClaim(index);
            // Two regions open at once get pieces in turn from every worker, so that both callers
            // move on at the pace of the threads rather than of how the workers happened to split;
            // a worker stays until no region has pieces left.
            for (bool ran = true; ran;) {
                ran = false;
                for (int r = 0; r < kRegions; ++r) {
                    Region& region = regions[(index + r) % kRegions];
                    ran |= region.work(region.generation(), 1, holder);
                }
            }
        }
    }

    // Run time of thread `tid` of this process so far (ns), -1 when unknown (no schedstat).
    static int64_t runNanoseconds(int tid) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
        FILE* f = std::fopen(path, "r");
        if (!f) return -1;
        long long run = -1;
        if (std::fscanf(f, "%lld", &run) != 1) run = -1;
        std::fclose(f);
        return run;
    }

    // The workers that have held a piece of `r` for a while, with their run times now: a sample
    // the caller compares with the next (see PieceHolder).
    struct HolderSample {
        PieceHolder* holder;
        int64_t since, run;
    };
    int sampleHolders(const Region& r, HolderSample* samples, int most) const {
        constexpr int64_t kLong = 100'000;  // ns: a piece held this long is looked at
        const int64_t now = steadyNanoseconds();
        int n = 0;
        for (const auto& h : holders) {
            if (n == most) break;
            const int64_t since = h->since.load(std::memory_order_acquire);
            if (since == 0 || now - since < kLong || h->region.load(std::memory_order_relaxed) != &r) continue;
            const int64_t run = runNanoseconds(h->tid.load(std::memory_order_relaxed));
            if (run >= 0) samples[n++] = {h.get(), since, run};
        }
        return n;
    }

    // Moves a worker that still holds the piece it held at the last sample but has barely run since
    // to the calling thread's processor, which is about to wait; whether it moved one.
    static bool moveAStalledHolderHere(const HolderSample* samples, int n, int64_t leastRun) {
        for (int i = 0; i < n; ++i) {
            PieceHolder& h = *samples[i].holder;
            const int64_t run = runNanoseconds(h.tid.load(std::memory_order_relaxed));
            if (run < 0 || run - samples[i].run >= leastRun) continue;
            std::lock_guard lock(h.moving);
            if (h.since.load(std::memory_order_relaxed) != samples[i].since) continue;
            const int cpu = ::sched_getcpu();
            if (cpu < 0 || !CPU_ISSET(cpu, &h.allowed)) return false;
            cpu_set_t here;
            CPU_ZERO(&here);
            CPU_SET(cpu, &here);
            if (::sched_setaffinity(h.tid.load(std::memory_order_relaxed), sizeof here, &here) != 0) return false;
            h.moved = true;
            return true;
        }
        return false;
    }

    void startWorkers(int total) {
        std::lock_guard lock(workersMutex);
        while (static_cast<int>(workers.size()) + 1 < total) {
            const int index = static_cast<int>(workers.size()) + 1;
            PieceHolder* holder = holders.emplace_back(std::make_unique<PieceHolder>()).get();
            workers.emplace_back([this, index, holder] { workerLoop(index, holder); });
        }
    }
};

int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

ComputePool::ComputePool() : ComputePool(Options{}) {}

ComputePool::ComputePool(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    setThreads(state_->options.threads > 0 ? state_->options.threads : availableCores());
}

ComputePool::~ComputePool() {
    state_->stopping.store(true);
    state_->wake.fetch_add(1);
    state_->wake.notify_all();
    for (auto& t : state_->workers) t.join();
}

ComputePool& ComputePool::shared() {
    // Never destroyed: worker threads must not be joined while static destructors run.
    static ComputePool* pool = new ComputePool();
    return *pool;
}

int ComputePool::threads() const { return state_->active.load(std::memory_order_relaxed); }

void ComputePool::setThreads(int n) {
    if (n < 1) n = 1;
    // Between regions: a region's pieces are cut for the threads it started with.
    std::scoped_lock lock(state_->regions[0].owner, state_->regions[1].owner);
    state_->startWorkers(n);
    state_->active.store(n);
}

void ComputePool::run(int64_t count, int64_t piece, Body body, void* context) {
    if (count <= 0) return;
    if (piece < 1) piece = 1;
    const int64_t pieces = (count + piece - 1) / piece;
    State& s = *state_;
    if (pieces == 1 || tlsInRegion || s.active.load() == 1 || pieces >= Region::kClosed) {
        body(context, 0, count);
        return;
    }
    Region* mine = nullptr;
    for (Region& r : s.regions) {
        if (r.owner.try_lock()) {
            mine = &r;
            break;
        }
    }
    if (!mine) {
        body(context, 0, count);
        return;
    }
    std::unique_lock lock(mine->owner, std::adopt_lock);
    askForShortSlices(s.options.slice);
    const auto opening = Clock::now();
    Region& r = *mine;
    // Close the last region before its description changes (see Region).
    const uint32_t last = r.generation();
    r.word.store((static_cast<uint64_t>(last) << 32) | Region::kClosed);
    r.body.store(body, std::memory_order_relaxed);
    r.context.store(context, std::memory_order_relaxed);
    r.count.store(count, std::memory_order_relaxed);
    r.piece.store(piece, std::memory_order_relaxed);
    r.pieces.store(static_cast<uint32_t>(pieces), std::memory_order_release);
    r.done.store(0);
    r.error = nullptr;
    const uint32_t generation = last + 1;
    r.word.store(static_cast<uint64_t>(generation) << 32, std::memory_order_release);
    s.opened.fetch_add(1);
    s.wake.fetch_add(1);
    if (s.sleepers.load() > 0) s.wake.notify_all();

    tlsInRegion = true;
    r.work(generation);
    const auto ownPiecesDone = Clock::now();
    const auto allDone = [&] { return r.done.load() == static_cast<uint32_t>(pieces); };
    if (!spinUntil(s.options.spin, allDone)) {
        // Sleeps in rounds, looking at the holders of the last pieces between them.
        constexpr auto kRound = std::chrono::microseconds(200);
        State::HolderSample samples[64];
        int sampled = 0;
        bool moved = !s.options.moveStalledHolders;
        r.callerWaiting.store(1);
        for (uint32_t d = r.done.load(); d != static_cast<uint32_t>(pieces); d = r.done.load()) {
            if (!moved) {
                // A holder that ran less than a tenth of the round has lost its core.
                moved = State::moveAStalledHolderHere(samples, sampled, std::chrono::nanoseconds(kRound).count() / 10);
                sampled = moved ? 0 : s.sampleHolders(r, samples, 64);
            }
            waitForChange(r.done, d, moved ? std::chrono::microseconds(0) : kRound);
        }
        r.callerWaiting.store(0);
    }
    tlsInRegion = false;
    s.regionsRun.fetch_add(1, std::memory_order_relaxed);
    s.piecesRun.fetch_add(pieces, std::memory_order_relaxed);
    s.regionNanoseconds.fetch_add(nanosecondsSince(opening), std::memory_order_relaxed);
    s.waitNanoseconds.fetch_add(nanosecondsSince(ownPiecesDone), std::memory_order_relaxed);
    std::exception_ptr error;
    {
        std::lock_guard errorLock(r.errorMutex);
        error = std::exchange(r.error, nullptr);
    }
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

ComputePool::Statistics ComputePool::statistics() const {
    const State& s = *state_;
    return {s.regionsRun.load(std::memory_order_relaxed), s.piecesRun.load(std::memory_order_relaxed),
            static_cast<double>(s.regionNanoseconds.load(std::memory_order_relaxed)) * 1e-9,
            static_cast<double>(s.waitNanoseconds.load(std::memory_order_relaxed)) * 1e-9};
}

int computeThreads() { return ComputePool::shared().threads(); }

int computeThreadIndex() { return tlsThreadIndex; }

bool insideComputeRegion() { return tlsInRegion; }

}  // namespace platform::inference
