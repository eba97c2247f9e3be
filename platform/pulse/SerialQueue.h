#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform::pulse {

// A thread that runs tasks one at a time, in the order they were queued.
class SerialQueue {
public:
    // `label` names the thread (cut to the 15 characters Linux keeps).
    explicit SerialQueue(const std::string& label);
    // Runs what is queued, then ends the thread.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task);
    // Runs the task on the queue and waits for it; on the queue's own thread it runs at once.
    void sync(const std::function<void()>& task);
    bool isCurrent() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

private:
    // Shared with the thread, so that a queue released from one of its own tasks stays sound.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

}  // namespace platform::pulse
