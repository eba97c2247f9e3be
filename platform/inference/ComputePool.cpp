#include "platform/inference/ComputePool.h"

#include "platform/inference/OtherWork.h"

#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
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
// Running a piece of a region of long pieces (false again while such a piece helps another region).
thread_local bool tlsInLongPiece = false;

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

// The cores in a mask, in order.
std::vector<int> coresIn(const cpu_set_t& set) {
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

// Holds the calling thread to `cores` (within the mask it has) until destroyed, then gives it its
// own mask back, so that nothing it starts later inherits the narrower one.
class HeldToCores {
public:
    explicit HeldToCores(const cpu_set_t* cores) {
        if (!cores || sched_getaffinity(0, sizeof own_, &own_) != 0) return;
        cpu_set_t both;
        CPU_AND(&both, &own_, cores);
        if (CPU_COUNT(&both) == 0 || CPU_EQUAL(&both, &own_)) return;
        held_ = sched_setaffinity(0, sizeof both, &both) == 0;
    }
    ~HeldToCores() {
        if (held_) sched_setaffinity(0, sizeof own_, &own_);
    }
    HeldToCores(const HeldToCores&) = delete;
    HeldToCores& operator=(const HeldToCores&) = delete;

private:
    cpu_set_t own_;
    bool held_ = false;
};

// Holds thread `tid` (0: the calling thread) to `core` alone; whether it could.
bool holdToCore(pid_t tid, int core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    return sched_setaffinity(tid, sizeof one, &one) == 0;
}

// Sleeps while `word` holds `expected`, at most `timeout` (none: until woken). The region's end is
// waited for this way rather than with std::atomic::wait, which has no timeout.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int64_t nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

int64_t nanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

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
// What the waiting caller needs to know of a worker to move it onto a free core when it lost its own
// while holding a piece (see ComputePool::State::moveStalledHolders).
struct Holder {
    std::atomic<uint64_t> holding{0};  // the region's tag while the worker runs one of its pieces
    pid_t tid = 0;
    clockid_t clock{};
    int core = -1;  // its own core
    std::mutex moveMutex;  // orders a move against the end of the piece
    bool moved = false;  // under moveMutex: it runs away from its core until the piece ends
    std::atomic<bool> started{false};

    void moveBack() {
        holdToCore(0, core);
        moved = false;
    }
};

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
    // When a piece last ended while the caller slept (0: none since the region opened), for the
    // statistics of how long the caller took to wake.
    std::atomic<int64_t> lastEndWhileAsleep{0};

    std::mutex errorMutex;
    std::exception_ptr error;

    std::mutex owner;  // held by the caller whose region this is
    std::atomic<bool> owned{false};  // the same, readable without taking it
    // Its pieces are long (see ComputePool::run): the threads running them take the other region's
    // pieces between their own pieces' steps (ComputePool::helpShortRegions).
    std::atomic<bool> longPieces{false};

    uint32_t generation() const { return static_cast<uint32_t>(word.load(std::memory_order_acquire) >> 32); }

    // Claims and runs pieces of region `generation` until none is left, or `most` of them; whether
    // it ran any. With `busy`, adds the time spent in each piece to it before the piece counts as
    // done, so that a caller back from its region reads its workers' time in the statistics.
    bool work(uint32_t generation, uint32_t most = UINT32_MAX, std::atomic<int64_t>* busy = nullptr,
              Holder* holder = nullptr, uint64_t tag = 0) {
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
            const int64_t started = busy ? nanosecondsNow() : 0;
            if (holder) holder->holding.store(tag, std::memory_order_release);
            const bool outerLong = std::exchange(tlsInLongPiece, longPieces.load(std::memory_order_relaxed));
            try {
                body.load(std::memory_order_relaxed)(context.load(std::memory_order_relaxed), begin, end);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            tlsInLongPiece = outerLong;
            if (busy) busy->fetch_add(nanosecondsNow() - started, std::memory_order_relaxed);
            bool wasMoved = false;
            if (holder) {
                std::lock_guard lock(holder->moveMutex);
                holder->holding.store(0, std::memory_order_relaxed);
                wasMoved = holder->moved;
            }
            if (callerWaiting.load(std::memory_order_relaxed) != 0)
                lastEndWhileAsleep.store(nanosecondsNow(), std::memory_order_relaxed);
            const uint32_t finished = done.fetch_add(1) + 1;
            if (finished == total && callerWaiting.load() != 0) futexWakeOne(done);
            // Back to its own core only now: moving there first would wait for the process that took
            // it before the piece counted as done.
            if (wasMoved) {
                std::lock_guard lock(holder->moveMutex);
                holder->moveBack();
            }
        }
        return ran;
    }
};
}  // namespace

struct ComputePool::State {
    // Regions that can run at once; a further caller runs its loop itself.
    static constexpr int kRegions = 2;

    Options options;
    // With the threads placed (empty otherwise): the cores the pool was made for, and the callers'
    // share of them.
    std::vector<int> cores;
    cpu_set_t callerCores;
    Region regions[kRegions];
    std::atomic<uint32_t> opened{0};  // counts regions opened, in any slot: what idle workers watch
    std::atomic<uint32_t> wake{0};
    std::atomic<int> sleepers{0};
    std::atomic<int> active{1};
    std::atomic<bool> stopping{false};

    // While two callers take turns with their regions, the worker on the callers' second core stays
    // out of them: the two callers and that worker would be three threads on two cores, and each
    // time the scheduler stacked two of them on one, a region waited for whichever was not running
    // (on the road bench a fifth of each caller's time went to waiting for a core). The worker
    // stays out for a while after the regions last overlapped, since each caller does work of its
    // own between its regions.
    static constexpr int64_t kStepAsideNanoseconds = 20'000'000;
    // When a caller last found the other's region open as it opened its own.
    std::atomic<int64_t> lastOverlap{INT64_MIN / 2};
    std::mutex asideMutex;
    std::condition_variable asideWake;  // only to end a worker's nap when the pool stops

    bool stepsAside(int index) const {
        if (cores.empty() || !isCallersCore(index)) return false;
        return nanosecondsNow() - lastOverlap.load(std::memory_order_relaxed) < kStepAsideNanoseconds;
    }
    bool isCallersCore(int index) const {
        const int core = cores[static_cast<size_t>(index) % cores.size()];
        for (int i = 0; i < kRegions; ++i)
            if (cores[static_cast<size_t>(i)] == core) return true;
        return false;
    }

    std::atomic<int64_t> regionsRun{0}, piecesRun{0}, regionNanoseconds{0}, waitNanoseconds{0};
    std::atomic<int64_t> longWaits{0}, longWaitNanoseconds{0}, sleepingWaits{0}, wakeNanoseconds{0};
    std::atomic<int64_t> workerPieceNanoseconds{0}, workerSleeps{0};

    std::atomic<bool> recordingSites{false};
    mutable std::mutex sitesMutex;  // guards `sites`
    std::map<std::array<const void*, 3>, ComputePool::CallSite> sites;  // the callers filled in when read

    // Not inlined, so that the frames above it are always the same two of the pool's own.
    [[gnu::noinline]] void recordSite(int64_t regionNanoseconds, int64_t waitNanoseconds) {
        void* frames[5] = {};
        const int n = backtrace(frames, 5);
        std::array<const void*, 3> callers{};
        for (int i = 2; i < n; ++i) callers[static_cast<size_t>(i - 2)] = frames[i];
        std::lock_guard lock(sitesMutex);
        ComputePool::CallSite& site = sites[callers];
        ++site.regions;
        site.regionSeconds += static_cast<double>(regionNanoseconds) * 1e-9;
        site.waitSeconds += static_cast<double>(waitNanoseconds) * 1e-9;
    }

    std::mutex workersMutex;  // guards `workers` and `holders`
    std::vector<std::thread> workers;
    std::vector<std::unique_ptr<Holder>> holders;  // holders[i] is workers[i]'s
    std::atomic<int64_t> movedHolders{0};

    // How often a waiting caller reads the clocks of its pieces' holders: while it spins, and once
    // it sleeps. A holder whose clock did not move between two looks has lost its core.
    static constexpr std::chrono::microseconds kLook{100};
    static constexpr std::chrono::microseconds kSleepingLook{1000};

    // Moving a stalled worker (see moveStalledHolders) pays only beside other processes at normal
    // priority: such a process keeps the core it took for as long as the worker would, so the worker
    // is better off on the caller's. Beside work at idle priority, which takes a core only for a turn
    // now and then, the moved worker mostly met such a process on the caller's core as well, and the
    // road was slower. What other processes take is looked at every 200 ms.
    static constexpr int64_t kOtherWorkLookNanoseconds = 200'000'000;
    static constexpr double kOtherWorkCores = 0.5;  // more than a desktop's daemons
    OtherWork otherWork;
    std::mutex otherWorkMutex;  // guards otherWork
    std::atomic<int64_t> otherWorkLook{nanosecondsNow()};  // the first look spans 200 ms too
    std::atomic<bool> otherWorkBusy{false};

    bool besideOtherWork() {
        if (options.otherWorkAtNormalPriority) return options.otherWorkAtNormalPriority();
        const int64_t now = nanosecondsNow();
        if (now - otherWorkLook.load(std::memory_order_relaxed) >= kOtherWorkLookNanoseconds &&
            otherWorkMutex.try_lock()) {
            std::lock_guard lock(otherWorkMutex, std::adopt_lock);
            if (now - otherWorkLook.load(std::memory_order_relaxed) >= kOtherWorkLookNanoseconds) {
                otherWorkBusy.store(otherWork.coresSinceLastLook() >= kOtherWorkCores, std::memory_order_relaxed);
                otherWorkLook.store(nanosecondsNow(), std::memory_order_relaxed);
            }
        }
        return otherWorkBusy.load(std::memory_order_relaxed);
    }

    static uint64_t tagOf(int region, uint32_t generation) {
        return (static_cast<uint64_t>(generation) << 32) | static_cast<uint64_t>(region + 1);
    }

    // A worker that loses its core to another process while it holds a piece stops the region's end
    // for the rest of that process's turn (a scheduler tick, 4 ms), and being held to its core it
    // cannot run anywhere else meanwhile, though the caller waiting for it has a core doing nothing
    // useful. So the caller, between its spins, reads the processor clocks of the workers holding
    // pieces of its region; one whose clock has not moved since the last look has lost its core, and
    // the caller moves it onto its own core and sleeps. The worker returns to its core once the piece
    // is done. `last` keeps the clocks read at the last look. Whether a worker was moved here (or
    // waits for this very core), so that the caller should leave the core to it.
    bool moveStalledHolders(uint64_t tag, std::vector<int64_t>& last) {
        std::lock_guard lock(workersMutex);
        last.resize(holders.size(), -1);
        const int here = sched_getcpu();
        for (size_t i = 0; i < holders.size(); ++i) {
            Holder& h = *holders[i];
            if (!h.started.load(std::memory_order_acquire) || h.holding.load(std::memory_order_acquire) != tag) {
                last[i] = -1;
                continue;
            }
            timespec ts{};
            if (clock_gettime(h.clock, &ts) != 0) continue;
            const int64_t ran = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
            if (std::exchange(last[i], ran) != ran) continue;
            if (here < 0 || h.core == here) return here >= 0;
            std::lock_guard moveLock(h.moveMutex);
            if (h.moved || h.holding.load(std::memory_order_relaxed) != tag) continue;
            if (!holdToCore(h.tid, here)) continue;
            h.moved = true;
            movedHolders.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    void workerLoop(int index, Holder* holder) {
        tlsThreadIndex = index;
        pthread_setname_np(pthread_self(), "kestu-compute");  // to tell the pool's threads apart in profiles
        tlsInRegion = true;  // a loop inside a piece runs where it is
        if (!cores.empty()) {
            // The first core is the callers'; the second too, but a worker sits there so that a
            // lone caller still has every core.
            holder->core = cores[static_cast<size_t>(index) % cores.size()];
            holdToCore(0, holder->core);
            holder->tid = static_cast<pid_t>(syscall(SYS_gettid));
            if (pthread_getcpuclockid(pthread_self(), &holder->clock) == 0)
                holder->started.store(true, std::memory_order_release);
        }
        // One look at the regions first: a worker that starts late (the system busy) joins a region
        // opened before it ran rather than sleeping through it.
        uint32_t seen = opened.load() - 1;
        for (;;) {
            if (stepsAside(index)) {
                // Not woken by the regions that open meanwhile: that alone would take the core from
                // a caller for a moment each time.
                std::unique_lock lock(asideMutex);
                asideWake.wait_for(lock, std::chrono::nanoseconds(kStepAsideNanoseconds),
                                   [&] { return stopping.load(); });
                if (stopping.load()) return;
                seen = opened.load();
                continue;
            }
            const uint32_t ticket = wake.load();
            const auto somethingOpened = [&] {
                return opened.load() != seen || stopping.load(std::memory_order_relaxed);
            };
            if (!spinUntil(options.spin, somethingOpened)) {
                sleepers.fetch_add(1);
                if (!somethingOpened()) {
                    workerSleeps.fetch_add(1, std::memory_order_relaxed);
                    wake.wait(ticket);
                }
                sleepers.fetch_sub(1);
                continue;
            }
            if (stopping.load()) return;
            // Read before the regions are looked at: a region opened after this is seen next time.
            seen = opened.load();
            if (index >= active.load(std::memory_order_relaxed) || stepsAside(index)) continue;
            if (options.beforeClaim) options.beforeClaim(index);
            // Two regions open at once get pieces in turn from every worker, so that both callers
            // move on at the pace of the threads rather than of how the workers happened to split;
            // a worker stays until no region has pieces left.
            for (bool ran = true; ran && !stepsAside(index);) {
                ran = false;
                for (int r = 0; r < kRegions; ++r) {
                    const int which = (index + r) % kRegions;
                    Region& region = regions[which];
                    const uint32_t generation = region.generation();
                    ran |= region.work(generation, 1, &workerPieceNanoseconds, holder, tagOf(which, generation));
                }
            }
        }
    }

    void startWorkers(int total) {
        std::lock_guard lock(workersMutex);
        while (static_cast<int>(workers.size()) + 1 < total) {
            const int index = static_cast<int>(workers.size()) + 1;
            holders.push_back(std::make_unique<Holder>());
            workers.emplace_back([this, index, holder = holders.back().get()] { workerLoop(index, holder); });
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
    CPU_ZERO(&state_->callerCores);
    cpu_set_t set;
    if (state_->options.placeThreads && sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4) {
        state_->cores = coresIn(set);
        for (int i = 0; i < State::kRegions; ++i) CPU_SET(state_->cores[static_cast<size_t>(i)], &state_->callerCores);
    }
    setThreads(state_->options.threads > 0 ? state_->options.threads : availableCores());
}

ComputePool::~ComputePool() {
    state_->stopping.store(true);
    state_->wake.fetch_add(1);
    state_->wake.notify_all();
    {
        std::lock_guard lock(state_->asideMutex);
        state_->asideWake.notify_all();
    }
    for (auto& t : state_->workers) t.join();
}

ComputePool& ComputePool::shared() {
    // Never destroyed: worker threads must not be joined while static destructors run.
    static ComputePool* pool = new ComputePool(Options{.placeThreads = true});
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

void ComputePool::run(int64_t count, int64_t piece, Body body, void* context, bool longPieces) {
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
    mine->owned.store(true, std::memory_order_relaxed);
    // A lone caller beside the workers has a core to itself anyway; with two, one of them would be
    // stacked on a worker's core.
    const Region& other = &s.regions[0] == mine ? s.regions[1] : s.regions[0];
    const bool overlap = other.owned.load(std::memory_order_relaxed);
    if (overlap) s.lastOverlap.store(nanosecondsNow(), std::memory_order_relaxed);
    const HeldToCores held(!s.cores.empty() && overlap ? &s.callerCores : nullptr);
    const auto opening = Clock::now();
    Region& r = *mine;
    // Close the last region before its description changes (see Region).
    const uint32_t last = r.generation();
    r.word.store((static_cast<uint64_t>(last) << 32) | Region::kClosed);
    r.longPieces.store(longPieces, std::memory_order_relaxed);
    r.body.store(body, std::memory_order_relaxed);
    r.context.store(context, std::memory_order_relaxed);
    r.count.store(count, std::memory_order_relaxed);
    r.piece.store(piece, std::memory_order_relaxed);
    r.pieces.store(static_cast<uint32_t>(pieces), std::memory_order_release);
    r.done.store(0);
    r.lastEndWhileAsleep.store(0, std::memory_order_relaxed);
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
    // While it waits, the caller of a placed pool beside other work at normal priority looks after
    // the workers holding its pieces (see moveStalledHolders): between its spins, and every
    // millisecond once it sleeps.
    const bool looks = !s.cores.empty() && s.besideOtherWork();
    const uint64_t tag = State::tagOf(static_cast<int>(mine - s.regions), generation);
    std::vector<int64_t> clocks;
    bool finished = false;
    if (!looks) {
        finished = spinUntil(s.options.callerSpin, allDone);
    } else {
        const auto until = Clock::now() + s.options.callerSpin;
        while (!(finished = spinUntil(std::min(State::kLook, s.options.callerSpin), allDone)) && Clock::now() < until)
            if (s.moveStalledHolders(tag, clocks)) break;  // and leave the core to it
    }
    bool slept = false;
    if (!finished) {
        r.callerWaiting.store(1);
        for (uint32_t d = r.done.load(); d != static_cast<uint32_t>(pieces); d = r.done.load()) {
            slept = true;
            timespec look{0, std::chrono::nanoseconds(State::kSleepingLook).count()};
            futexWait(r.done, d, looks ? &look : nullptr);
            if (looks && r.done.load() != static_cast<uint32_t>(pieces)) s.moveStalledHolders(tag, clocks);
        }
        r.callerWaiting.store(0);
    }
    tlsInRegion = false;
    const int64_t waited = nanosecondsSince(ownPiecesDone), took = nanosecondsSince(opening);
    if (s.recordingSites.load(std::memory_order_relaxed)) s.recordSite(took, waited);
    s.regionsRun.fetch_add(1, std::memory_order_relaxed);
    s.piecesRun.fetch_add(pieces, std::memory_order_relaxed);
    s.regionNanoseconds.fetch_add(took, std::memory_order_relaxed);
    s.waitNanoseconds.fetch_add(waited, std::memory_order_relaxed);
    if (waited > 1'000'000) {
        s.longWaits.fetch_add(1, std::memory_order_relaxed);
        s.longWaitNanoseconds.fetch_add(waited, std::memory_order_relaxed);
    }
    if (const int64_t lastEnd = r.lastEndWhileAsleep.load(std::memory_order_relaxed); slept && lastEnd != 0) {
        s.sleepingWaits.fetch_add(1, std::memory_order_relaxed);
        s.wakeNanoseconds.fetch_add(std::max<int64_t>(0, nanosecondsNow() - lastEnd), std::memory_order_relaxed);
    }
    std::exception_ptr error;
    {
        std::lock_guard errorLock(r.errorMutex);
        error = std::exchange(r.error, nullptr);
    }
    mine->owned.store(false, std::memory_order_relaxed);
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

ComputePool::Statistics ComputePool::statistics() const {
    const State& s = *state_;
    const auto seconds = [](const std::atomic<int64_t>& ns) {
        return static_cast<double>(ns.load(std::memory_order_relaxed)) * 1e-9;
    };
    Statistics out;
    out.regions = s.regionsRun.load(std::memory_order_relaxed);
    out.pieces = s.piecesRun.load(std::memory_order_relaxed);
    out.regionSeconds = seconds(s.regionNanoseconds);
    out.waitSeconds = seconds(s.waitNanoseconds);
    out.longWaits = s.longWaits.load(std::memory_order_relaxed);
    out.longWaitSeconds = seconds(s.longWaitNanoseconds);
    out.sleepingWaits = s.sleepingWaits.load(std::memory_order_relaxed);
    out.wakeSeconds = seconds(s.wakeNanoseconds);
    out.workerPieceSeconds = seconds(s.workerPieceNanoseconds);
    out.workerSleeps = s.workerSleeps.load(std::memory_order_relaxed);
    out.movedHolders = s.movedHolders.load(std::memory_order_relaxed);
    return out;
}

void ComputePool::recordCallSites(bool on) {
    if (on) {  // the first walk loads the unwinder: now rather than in a region
        void* frame[1];
        backtrace(frame, 1);
    }
    state_->recordingSites.store(on);
}

std::vector<ComputePool::CallSite> ComputePool::callSites() const {
    std::lock_guard lock(state_->sitesMutex);
    std::vector<CallSite> out;
    for (const auto& [callers, site] : state_->sites) {
        out.push_back(site);
        out.back().callers = callers;
    }
    return out;
}

int computeThreads() { return ComputePool::shared().threads(); }

void ComputePool::helpShortRegions() {
    // Only workers help: a caller's pieces run with the index 0 of every caller, and two threads
    // in one region must not share the per-thread memory indexed by it.
    if (!tlsInLongPiece || tlsThreadIndex == 0) return;
    State& s = *state_;
    for (Region& r : s.regions) {
        if (!r.owned.load(std::memory_order_relaxed)) continue;
        const uint32_t generation = r.generation();
        if (r.longPieces.load(std::memory_order_relaxed)) continue;
        // Not as a holder of the region's pieces: this thread still holds its own long piece. The
        // pieces it takes run outside any long piece, so they help no further.
        r.work(generation);
    }
}

void helpShortRegions() {
    // Called after every product tile: outside a long piece it costs one thread-local read.
    if (tlsInLongPiece) ComputePool::shared().helpShortRegions();
}

int computeThreadIndex() { return tlsThreadIndex; }

bool insideComputeRegion() { return tlsInRegion; }

}  // namespace platform::inference
