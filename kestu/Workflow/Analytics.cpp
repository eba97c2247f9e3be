/*
 * Keeps one process-wide analytics sender behind a mutex; the default sender drops every event.
 */
#include "kestu/Workflow/Analytics.h"

#include <mutex>

namespace kestu {
namespace {

struct NoAnalytics final : AnalyticsCapturing {
    void capture(const std::string&) override {}
};

std::mutex mutex;
std::shared_ptr<AnalyticsCapturing>& current() {
    // A function-local static created on first use; it is read and replaced only under the mutex.
    static std::shared_ptr<AnalyticsCapturing> instance = std::make_shared<NoAnalytics>();
    return instance;
}

} // namespace

std::shared_ptr<AnalyticsCapturing> sharedAnalytics() {
    std::lock_guard lock(mutex);
    return current();
}

void installSharedAnalytics(std::shared_ptr<AnalyticsCapturing> analytics) {
    std::lock_guard lock(mutex);
    // A null argument restores the no-op sender, so sharedAnalytics never returns null.
    current() = analytics ? std::move(analytics) : std::make_shared<NoAnalytics>();
}

} // namespace kestu
