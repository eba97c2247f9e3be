#pragma once

#include <pulse/mainloop.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::pulse {

// A libpulse main loop on a thread of its own, used as pa_threaded_mainloop is (the loop runs its
// callbacks with the lock held; other threads take the lock to use the loop's objects, and wait
// for a callback's signal), that wakes at most once per `interval` while it has nothing due at
// once. Recording streams arrive in pieces of a few milliseconds each (an output's monitor gets
// every piece the output renders, whatever the stream asked for), and a wake-up per piece costs
// far more than the piece's own work; the pieces that arrive meanwhile wait in the server's
// shared memory and are handled together, with no sample lost. Replies and events come up to
// `interval` later.
class PacedLoop {
public:
    explicit PacedLoop(std::chrono::microseconds interval);
    ~PacedLoop();  // stops the thread
    PacedLoop(const PacedLoop&) = delete;
    PacedLoop& operator=(const PacedLoop&) = delete;

    pa_mainloop_api* api() const;
    void start();
    // Ends the loop's thread; called without the lock.
    void stop();
    // Not from the loop's own thread, where callbacks hold the lock already.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // Wakes the threads in wait(); called with the lock held.
    void signal() { woken_.notify_all(); }
    // Waits for a signal, the lock given up meanwhile; called with the lock held (once).
    void wait();

private:
    static int poll(struct pollfd* fds, unsigned long count, int timeout, void* userdata);
    void run();

    pa_mainloop* loop_;
    std::chrono::microseconds interval_;
    std::chrono::steady_clock::time_point lastWake_{};
    std::recursive_mutex mutex_;
    std::condition_variable_any woken_;
    std::thread thread_;
};

}  // namespace platform::pulse
