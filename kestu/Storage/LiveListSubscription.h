#pragma once

#include <functional>
#include <utility>

namespace kestu {

/// The handle of a live list (meetings or people). The list keeps arriving until the handle is
/// cancelled or destroyed; once cancel returns no delivery runs any more, except one already
/// running on the calling thread, so a handler may end its own subscription.
class LiveListSubscription {
public:
    LiveListSubscription() = default;
    explicit LiveListSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    LiveListSubscription(LiveListSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    LiveListSubscription& operator=(LiveListSubscription&& other) noexcept
    {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    LiveListSubscription(const LiveListSubscription&) = delete;
    LiveListSubscription& operator=(const LiveListSubscription&) = delete;
    ~LiveListSubscription() { cancel(); }

    void cancel()
    {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

}  // namespace kestu
