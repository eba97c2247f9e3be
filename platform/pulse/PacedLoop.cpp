#include "platform/pulse/PacedLoop.h"

#include <poll.h>

#include <algorithm>
#include <new>

namespace platform::pulse {

PacedLoop::PacedLoop(std::chrono::microseconds interval) : loop_(pa_mainloop_new()), interval_(interval) {
    if (!loop_) throw std::bad_alloc();
    pa_mainloop_set_poll_func(loop_, &PacedLoop::poll, this);
}

PacedLoop::~PacedLoop() {
    stop();
    pa_mainloop_free(loop_);
}

pa_mainloop_api* PacedLoop::api() const { return pa_mainloop_get_api(loop_); }

void PacedLoop::start() { thread_ = std::thread([this] { run(); }); }

void PacedLoop::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        pa_mainloop_quit(loop_, 0);  // wakes the loop
    }
    thread_.join();
}

void PacedLoop::wait() {
    std::unique_lock lock(mutex_, std::adopt_lock);
    woken_.wait(lock);
    lock.release();
}

void PacedLoop::run() {
    std::lock_guard lock(mutex_);
    int result = 0;
    pa_mainloop_run(loop_, &result);
}

// Called by the loop with the lock held, which the wait gives up.
int PacedLoop::poll(struct pollfd* fds, unsigned long count, int timeout, void* userdata) {
    auto* self = static_cast<PacedLoop*>(userdata);
    self->mutex_.unlock();
    // What is ready already is handled at once (a server that sends over its socket hands over
    // one piece per round); only a wait for news is put off until the next wake-up is due.
    int result = ::poll(fds, count, 0);
    if (result == 0 && timeout != 0) {
        auto pause = self->lastWake_ + self->interval_ - std::chrono::steady_clock::now();
        if (timeout > 0) pause = std::min<std::chrono::steady_clock::duration>(pause, std::chrono::milliseconds(timeout));
        if (pause > std::chrono::steady_clock::duration::zero()) {
            std::this_thread::sleep_for(pause);
            if (timeout > 0)
                timeout = std::max(0, timeout - static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(pause).count()));
        }
        result = ::poll(fds, count, timeout);
        self->lastWake_ = std::chrono::steady_clock::now();
    }
    self->mutex_.lock();
    return result;
}

}  // namespace platform::pulse
