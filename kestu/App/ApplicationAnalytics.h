// Product analytics of the application: started at start-up when both Info keys are set, then the
// process-wide sender of the usage events, with the exception reporter installed.
#pragma once

#include "kestu/App/InfoDictionary.h"

#include <chrono>
#include <functional>
#include <memory>

namespace platform::analytics {
class Client;
struct Configuration;
}  // namespace platform::analytics

namespace kestu {

class ApplicationAnalytics {
public:
    using Starter = std::function<std::unique_ptr<platform::analytics::Client>(platform::analytics::Configuration)>;

    // Reads "ANALYTICS_PROJECT_TOKEN", then "ANALYTICS_HOST"; analytics stays off (nothing is
    // installed) when either is missing, not a string or empty, and the host is not read when
    // the token is unusable. Otherwise starts the client, makes it the shared sender and turns
    // on exception capture. Never fails.
    static std::unique_ptr<ApplicationAnalytics> start(const InfoDictionary& info, const Starter& starter = {});
    ~ApplicationAnalytics();

    platform::analytics::Client& client() const { return *client_; }
    // Sends what is queued, waiting at most `limit`.
    void flush(std::chrono::milliseconds limit);

private:
    explicit ApplicationAnalytics(std::unique_ptr<platform::analytics::Client> client);
    std::unique_ptr<platform::analytics::Client> client_;
};

}  // namespace kestu
