/*
 * Runs tasks one at a time on a single thread. The state lives in a shared_ptr that the thread
 * holds too, so the thread can outlive the queue when a task destroys it. sync waits on a promise.
 */
#include "platform/pulse/SerialQueue.h"

#include <pthread.h>

#include <future>

namespace platform::pulse {

SerialQueue::SerialQueue(const std::string& label) {
    thread_ = std::thread([state = state_] { run(state); });
    pthread_setname_np(thread_.native_handle(), label.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // Joining its own thread would deadlock. The detached loop still runs the remaining tasks,
    // because it returns only once the queue is empty.
    if (isCurrent())
        thread_.detach();  // released from one of its own tasks: the thread ends by itself
    else
        thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    // Queuing and then waiting here would wait on itself forever.
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    async([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        if (state->tasks.empty()) return;
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        // The task and its captures are destroyed before the mutex is taken again.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace platform::pulse
