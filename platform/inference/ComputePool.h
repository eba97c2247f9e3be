#pragma once
// The work-sharing pool of the speech engines. A parallel loop is cut into pieces that the threads
// claim one at a time, so a thread that loses its core to another process delays only the piece it
// holds: the others take the rest, and a thread that has not started yet is not waited for at all.
// Idle workers spin briefly (the next region of a decoder step follows within microseconds), then
// sleep: not long, since a spinning worker takes the core that a caller busy between its loops (or
// another process) could use. A caller waiting for the rest of its region spins longer. Two callers
// can run loops at once (the workers share out between them); a third runs its loop on its own
// thread. A loop whose work is too small to share runs on the calling thread, and a loop inside a
// loop runs where it is. A loop of long pieces (a whole network for a few inputs on each thread)
// leaves the other caller's short loops waiting for no longer than one step of a piece: its workers
// take their pieces between steps.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace platform::inference {

class ComputePool {
public:
    struct Options {
        int threads = 0;                              // the calling thread included; 0: the cores we may use
        std::chrono::microseconds spin{30};           // how long an idle worker spins before it sleeps
        // How long a caller whose own pieces are done spins before it sleeps. Longer than a worker's:
        // the rest of its region mostly ends within it, and a sleeping caller woken by the last
        // piece took 0.45 ms on average to run again on the 8-core machine the road is measured on
        // (0.7 ms beside other work), which its engine waits for before its next step.
        std::chrono::microseconds callerSpin{1000};
        std::function<void(int thread)> beforeClaim{};  // test hook: runs on a worker as it joins a region
        // Test hook: whether other processes at normal priority take a share of the cores (by default
        // read from the machine's counters every 200 ms).
        std::function<bool()> otherWorkAtNormalPriority{};
        // Keeps each worker on a core of its own and, while two callers run regions at once, each
        // of them on the first two cores for its region (on machines of four cores or more). Left
        // to itself the scheduler stacks two of the pool's threads on one core whenever no core is
        // idle, as beside other work, and moves them apart only slowly; a region then waits for
        // whichever of the two is not running. For the same reason the worker on the second core
        // stays out of the regions while two callers take turns with theirs. And a worker held to its
        // core cannot leave it when another process takes it while the worker holds a piece, so beside
        // other processes at normal priority the caller waiting for that piece moves the worker onto
        // its own core until the piece is done.
        bool placeThreads = false;
    };

    ComputePool();
    explicit ComputePool(Options options);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // The pool every kernel uses. Its size follows the cores this process may run on.
    static ComputePool& shared();

    // Threads taking part in a region, the calling thread included.
    int threads() const;
    // Threads to use from now on (at least 1). Worker threads are started as needed and kept.
    void setThreads(int n);

    // What the regions cost so far, for the benches: the callers' time from opening a region to its
    // end, and the part of it they spent waiting for pieces that other threads held. Of the waits:
    // those longer than a millisecond (a piece's holder that lost its core, mostly), and the times
    // from the last piece's end to the caller's return in the regions whose caller had gone to sleep.
    // And the workers' time in pieces (the rest of their running is spinning, claiming, waking), and
    // how often they went to sleep.
    struct Statistics {
        int64_t regions = 0;
        int64_t pieces = 0;
        double regionSeconds = 0;
        double waitSeconds = 0;
        int64_t longWaits = 0;
        double longWaitSeconds = 0;
        int64_t sleepingWaits = 0;
        double wakeSeconds = 0;
        double workerPieceSeconds = 0;
        int64_t workerSleeps = 0;
        int64_t movedHolders = 0;  // workers moved onto a waiting caller's core to end their piece
    };
    Statistics statistics() const;

    // For the benches: the regions' cost by where they were opened (the return addresses of the
    // three calls above the pool, the innermost first), from when recording was turned on. Each
    // region then costs a walk of the stack, a few microseconds.
    struct CallSite {
        std::array<const void*, 3> callers{};
        int64_t regions = 0;
        double regionSeconds = 0;
        double waitSeconds = 0;
    };
    void recordCallSites(bool on);
    std::vector<CallSite> callSites() const;

    using Body = void (*)(void* context, int64_t begin, int64_t end);
    // Runs body over [0, count) in pieces of `piece` items (the last may be shorter) and returns when
    // every piece has run. The first exception a piece throws is rethrown here. `longPieces`: each
    // piece takes milliseconds (a whole network for a few inputs) and calls helpShortRegions between
    // its steps, so that the other caller's short regions are not held behind it.
    void run(int64_t count, int64_t piece, Body body, void* context, bool longPieces = false);

    template <typename F>
    void parallelFor(int64_t count, int64_t piece, F&& body, bool longPieces = false) {
        using Fn = std::remove_reference_t<F>;
        run(count, piece,
            [](void* c, int64_t b, int64_t e) { (*static_cast<Fn*>(c))(b, e); },
            const_cast<void*>(static_cast<const void*>(&body)), longPieces);
    }

    // From inside a piece of a long-pieces region: runs whatever pieces are left unclaimed in the
    // other caller's open region (one of short pieces), then returns. Cheap when there are none.
    void helpShortRegions();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The number of cores this process may run on (its affinity mask), at least 1.
int availableCores();

// Threads of the shared pool, and the index (0 ... threads - 1) of the calling thread within the
// region it runs: 0 outside any region. Per-thread scratch memory is indexed by it.
int computeThreads();
int computeThreadIndex();
// True on a thread that is running a piece of a region (where a further loop runs in place).
bool insideComputeRegion();
// The shared pool's helpShortRegions: called between the steps of a long piece.
void helpShortRegions();

// body(begin, end) over [0, count) on the shared pool, in pieces of at least `minPiece` items; the
// loop is cut into a few pieces per thread so that a slow thread holds up little of it. Runs on the
// calling thread when count <= minPiece.
template <typename F>
void parallelFor(int64_t count, int64_t minPiece, F&& body) {
    if (count <= 0) return;
    if (minPiece < 1) minPiece = 1;
    ComputePool& pool = ComputePool::shared();
    const int64_t threads = pool.threads();
    if (count <= minPiece || threads == 1) {
        body(int64_t{0}, count);
        return;
    }
    int64_t piece = (count + 4 * threads - 1) / (4 * threads);
    if (piece < minPiece) piece = minPiece;
    pool.parallelFor(count, piece, body);
}

// The minimum piece for rows that each cost `rowCost` units when a piece should be worth at
// least `pieceCost` units (the grain below which waking another thread costs more than it saves).
inline int64_t rowsPerPiece(int64_t rowCost, int64_t pieceCost) {
    if (rowCost < 1) rowCost = 1;
    return (pieceCost + rowCost - 1) / rowCost;
}

}  // namespace platform::inference
