// The time source of the library view model's two timers (the recording clock and the playback
// position): the wall-clock date that elapsed times are measured from, and call-backs after a
// delay on the monotonic clock. The application uses the system's; tests drive a manual one.
#pragma once

#include "kestu/Model/Date.h"

#include <functional>
#include <memory>

namespace kestu {

// A call-back waiting for its time. Cancelling, or dropping the handle, means it never runs.
class ScheduledCall {
public:
    virtual ~ScheduledCall() = default;
    virtual void cancel() = 0;
};

class LibraryClock {
public:
    virtual ~LibraryClock() = default;
    virtual Date now() = 0;
    // Runs `callback` once on the calling (GUI) thread `seconds` later, measured on a monotonic
    // clock, unless the handle is cancelled or dropped first.
    virtual std::unique_ptr<ScheduledCall> callAfter(double seconds, std::function<void()> callback) = 0;
};

// Date::now and a precise single-shot QTimer; used on the GUI thread.
std::shared_ptr<LibraryClock> systemLibraryClock();

} // namespace kestu
