#include "kestu/LibraryViewModel/LibraryClock.h"

#include <QTimer>

#include <cmath>

namespace kestu {
namespace {

class TimerCall final : public ScheduledCall {
public:
    TimerCall(double seconds, std::function<void()> callback) : timer_(new QTimer), callback_(std::move(callback)) {
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, [this] {
            // The call-back may drop this handle; run a copy.
            auto callback = std::move(callback_);
            callback_ = nullptr;
            if (callback) callback();
        });
        const double milliseconds = std::isfinite(seconds) ? std::max(0.0, seconds * 1000.0) : 0.0;
        timer_->start(static_cast<int>(std::lround(milliseconds)));
    }
    // The handle may be dropped from inside its own call-back, while the timer is still
    // delivering its signal: the timer goes later.
    ~TimerCall() override {
        timer_->stop();
        QObject::disconnect(timer_, nullptr, nullptr, nullptr);
        timer_->deleteLater();
    }
    void cancel() override {
        timer_->stop();
        callback_ = nullptr;
    }

private:
    QTimer* timer_;
    std::function<void()> callback_;
};

class SystemLibraryClock final : public LibraryClock {
public:
    Date now() override { return Date::now(); }
    std::unique_ptr<ScheduledCall> callAfter(double seconds, std::function<void()> callback) override {
        return std::make_unique<TimerCall>(seconds, std::move(callback));
    }
};

} // namespace

std::shared_ptr<LibraryClock> systemLibraryClock() {
    static const std::shared_ptr<LibraryClock> clock = std::make_shared<SystemLibraryClock>();
    return clock;
}

} // namespace kestu
