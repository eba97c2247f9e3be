// A unit of work run on its own thread as a child of the calling operation: it gets a stop token
// of its own that also fires when the parent's does, and it never outlives its owner (the
// destructor asks it to stop and waits for it).
#pragma once

#include <exception>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestu {

template <class T>
class ChildTask {
public:
    template <class Body>
    ChildTask(std::stop_token parent, Body&& body)
        : future_(promise_.get_future()),
          thread_([this, body = std::forward<Body>(body)]() mutable {
              try {
                  if constexpr (std::is_void_v<T>) {
                      body(stop_.get_token());
                      promise_.set_value();
                  } else {
                      promise_.set_value(body(stop_.get_token()));
                  }
              } catch (...) {
                  promise_.set_exception(std::current_exception());
              }
          }),
          forward_(std::in_place, std::move(parent), Forward{&stop_}) {}

    ChildTask(const ChildTask&) = delete;
    ChildTask& operator=(const ChildTask&) = delete;

    ~ChildTask() { cancelAndWait(); }

    // Waits for the result; rethrows the body's failure.
    T get() {
        join();
        return future_.get();
    }

    // Asks the body to stop and waits until it has ended, whatever its outcome.
    void cancelAndWait() {
        stop_.request_stop();
        join();
    }

private:
    struct Forward {
        std::stop_source* target;
        void operator()() const { target->request_stop(); }
    };

    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::stop_source stop_;
    std::promise<T> promise_;
    std::future<T> future_;
    std::thread thread_;
    std::optional<std::stop_callback<Forward>> forward_;
};

}  // namespace kestu
