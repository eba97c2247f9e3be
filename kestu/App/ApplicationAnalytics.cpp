/*
 * Starts the analytics client from two Info keys and makes it the process-wide event sender, with
 * exception capture installed on it. The ApplicationAnalytics object owns the client, while the
 * shared sender holds only a reference to it. For that reason the destructor removes the shared
 * sender before the client is destroyed.
 */
#include "kestu/App/ApplicationAnalytics.h"

#include "kestu/Workflow/Analytics.h"
#include "platform/analytics/AnalyticsClient.h"

namespace kestu {
namespace {

// Adapts the client to the shared capture interface; it holds a reference and does not own the
// client.
struct ClientAnalytics final : AnalyticsCapturing {
    explicit ClientAnalytics(platform::analytics::Client& client) : client(client) {}
    void capture(const std::string& eventName) override { client.capture(eventName); }
    platform::analytics::Client& client;
};

}  // namespace

std::unique_ptr<ApplicationAnalytics> ApplicationAnalytics::start(const InfoDictionary& info, const Starter& starter) {
    const auto token = nonEmptyString(info, infoKeys::analyticsProjectToken);
    if (!token) return nullptr;
    const auto host = nonEmptyString(info, infoKeys::analyticsHost);
    if (!host) return nullptr;
    platform::analytics::Configuration configuration;
    configuration.projectToken = *token;
    configuration.host = *host;
    // A given starter replaces the library's own start, for example in tests; a null client leaves
    // analytics off.
    auto client = starter ? starter(configuration) : platform::analytics::Client::start(configuration);
    if (!client) return nullptr;
    // The constructor is private, so `make_unique` cannot reach it.
    std::unique_ptr<ApplicationAnalytics> analytics(new ApplicationAnalytics(std::move(client)));
    installSharedAnalytics(std::make_shared<ClientAnalytics>(*analytics->client_));
    platform::analytics::installExceptionCapture(analytics->client_.get());
    return analytics;
}

ApplicationAnalytics::ApplicationAnalytics(std::unique_ptr<platform::analytics::Client> client)
    : client_(std::move(client)) {}

ApplicationAnalytics::~ApplicationAnalytics() {
    // Runs before `client_` is destroyed, so no capture goes through the adapter's reference
    // afterwards.
    installSharedAnalytics(nullptr);
}

void ApplicationAnalytics::flush(std::chrono::milliseconds limit) { client_->flush(limit); }

}  // namespace kestu
