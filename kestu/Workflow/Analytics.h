// Usage events by name, with no properties. The application installs its sender at start-up;
// until then, and in tests that do not care, events go nowhere.
#pragma once

#include <memory>
#include <string>

namespace kestu {

class AnalyticsCapturing {
public:
    virtual ~AnalyticsCapturing() = default;
    virtual void capture(const std::string& eventName) = 0;
};

// The process-wide sender; never null (a no-op until one is installed).
std::shared_ptr<AnalyticsCapturing> sharedAnalytics();
void installSharedAnalytics(std::shared_ptr<AnalyticsCapturing> analytics);

} // namespace kestu
