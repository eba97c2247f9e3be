#include "platform/inference/ComputePool.h"

#include <sched.h>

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
struct ComputePool::State {
    static constexpr uint32_t kClosed = UINT32_MAX;

    Options options;
    std::atomic<uint64_t> region{0};
    std::atomic<uint32_t> pieces{0};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> piece{1};
    std::atomic<Body> body{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<uint32_t> done{0};
    std::atomic<int> callerWaiting{0};
    std::atomic<uint32_t> wake{0};
    std::atomic<int> sleepers{0};
    std::atomic<int> active{1};
    std::atomic<bool> stopping{false};

    std::mutex errorMutex;
    std::exception_ptr error;

    std::mutex regionMutex;   // one region at a time; a second caller runs its loop itself
    std::mutex workersMutex;  // guards `workers`
    std::vector<std::thread> workers;

    // Claims and runs pieces of region `generation` until none is left.
    void work(uint32_t generation) {
        for (;;) {
            uint64_t word = region.load(std::memory_order_acquire);
            if (static_cast<uint32_t>(word >> 32) != generation) return;
            const uint32_t next = static_cast<uint32_t>(word);
            // Acquire: a count written after the word was closed makes the closing visible to the
            // compare-and-swap below, which then fails.
            const uint32_t total = pieces.load(std::memory_order_acquire);
            if (next == kClosed || next >= total) return;
            if (!region.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                continue;
            }
            const int64_t size = piece.load(std::memory_order_relaxed);
            const int64_t begin = static_cast<int64_t>(next) * size;
            const int64_t end = std::min(count.load(std::memory_order_relaxed), begin + size);
            try {
                body.load(std::memory_order_relaxed)(context.load(std::memory_order_relaxed), begin, end);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            const uint32_t finished = done.fetch_add(1) + 1;
            if (finished == total && callerWaiting.load() != 0) done.notify_one();
        }
    }

    void workerLoop(int index) {
        tlsThreadIndex = index;
        tlsInRegion = true;  // a loop inside a piece runs where it is
        uint32_t seen = static_cast<uint32_t>(region.load(std::memory_order_acquire) >> 32);
        for (;;) {
            const uint32_t ticket = wake.load();
            const auto generationChanged = [&] {
                return static_cast<uint32_t>(region.load(std::memory_order_acquire) >> 32) != seen ||
                       stopping.load(std::memory_order_relaxed);
            };
            if (!spinUntil(options.spin, generationChanged)) {
                sleepers.fetch_add(1);
                if (!generationChanged()) wake.wait(ticket);
                sleepers.fetch_sub(1);
                continue;
            }
            if (stopping.load()) return;
            seen = static_cast<uint32_t>(region.load(std::memory_order_acquire) >> 32);
            if (index >= active.load(std::memory_order_relaxed)) continue;
            if (options.beforeClaim) options.beforeClaim(index);
            work(seen);
        }
    }

    void startWorkers(int total) {
        std::lock_guard lock(workersMutex);
        while (static_cast<int>(workers.size()) + 1 < total) {
            const int index = static_cast<int>(workers.size()) + 1;
            workers.emplace_back([this, index] { workerLoop(index); });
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
    std::lock_guard lock(state_->regionMutex);
    state_->startWorkers(n);
    state_->active.store(n);
}

void ComputePool::run(int64_t count, int64_t piece, Body body, void* context) {
    if (count <= 0) return;
    if (piece < 1) piece = 1;
    const int64_t pieces = (count + piece - 1) / piece;
    State& s = *state_;
    std::unique_lock lock(s.regionMutex, std::defer_lock);
    if (pieces == 1 || tlsInRegion || s.active.load() == 1 || pieces >= State::kClosed || !lock.try_lock()) {
        body(context, 0, count);
        return;
    }
    // Close the last region before its description changes (see State).
    const uint32_t last = static_cast<uint32_t>(s.region.load() >> 32);
    s.region.store((static_cast<uint64_t>(last) << 32) | State::kClosed);
    s.body.store(body, std::memory_order_relaxed);
    s.context.store(context, std::memory_order_relaxed);
    s.count.store(count, std::memory_order_relaxed);
    s.piece.store(piece, std::memory_order_relaxed);
    s.pieces.store(static_cast<uint32_t>(pieces), std::memory_order_release);
    s.done.store(0);
    s.error = nullptr;
    const uint32_t generation = last + 1;
    s.region.store(static_cast<uint64_t>(generation) << 32, std::memory_order_release);
    s.wake.fetch_add(1);
    if (s.sleepers.load() > 0) s.wake.notify_all();

    tlsInRegion = true;
    s.work(generation);
    const auto allDone = [&] { return s.done.load() == static_cast<uint32_t>(pieces); };
    if (!spinUntil(s.options.spin, allDone)) {
        s.callerWaiting.store(1);
        for (uint32_t d = s.done.load(); d != static_cast<uint32_t>(pieces); d = s.done.load()) s.done.wait(d);
        s.callerWaiting.store(0);
    }
    tlsInRegion = false;
    std::exception_ptr error;
    {
        std::lock_guard errorLock(s.errorMutex);
        error = std::exchange(s.error, nullptr);
    }
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

int computeThreads() { return ComputePool::shared().threads(); }

int computeThreadIndex() { return tlsThreadIndex; }

bool insideComputeRegion() { return tlsInRegion; }

}  // namespace platform::inference
