/*
 * Tests the updater's version ordering, its feed parsing and address rules, and how an Updater
 * behaves around a fake HTTP server. An Updater is built from a feed address, the current version
 * and a driver; start() must come before any check, and each check runs in the background, so its
 * result reaches the driver later and the test polls with eventually. The recording driver turns
 * each call into a line of text that the tests compare with expected strings.
 */
#include "platform/updater/Updater.h"
#include "platform/http/testing/FakeHttpServer.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace std::chrono_literals;
using platform::http::testing::FakeHttpServer;
using platform::http::testing::RecordedRequest;
using platform::http::testing::Reply;
using platform::updater::compareVersions;
using platform::updater::Configuration;
using platform::updater::FeedError;
using platform::updater::isAcceptableAddress;
using platform::updater::parseFeed;
using platform::updater::Release;
using platform::updater::Updater;
using platform::updater::UserDriver;
using kestu::testing::eventually;

namespace {

// record and lines lock the same mutex, because a check reports from outside the test thread while
// the test polls lines().
struct RecordingDriver final : UserDriver {
    std::mutex mutex;
    std::vector<std::string> shown;
    void showUpToDate(const std::string& current) override { record("up to date " + current); }
    void showUpdateAvailable(const Release& release, const std::string& current) override {
        record("update " + release.version + " " + release.url + " over " + current);
    }
    void showCheckFailed(const std::string& message) override { record("failed " + message); }
    void record(std::string line) {
        std::lock_guard lock(mutex);
        shown.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so the caller can read it after the lock is released.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return shown;
    }
};

}  // namespace

TEST(UpdaterVersions, ComparePartByPartAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Missing parts count as zero ("1.0" equals "1"), parts compare as numbers ("1.10" is above
    // "1.9", "01.2" equals "1.2"), and a letter suffix still orders ("1.2b" is above "1.2a").
    const Case cases[] = {
        {"1.0", "1.0", 0},  {"1.0", "1", 0},      {"1.10", "1.9", 1}, {"1.9", "1.10", -1},
        {"2", "1.99.9", 1}, {"1.0.1", "1.0", 1}, {"01.2", "1.2", 0}, {"1.2b", "1.2a", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdaterFeed, AcceptsOnlyAVersionAndASecureDownloadPage) {
    EXPECT_EQ(parseFeed(R"({"version":"1.2","url":"https://kestu.example/download"})").version, "1.2");
    EXPECT_EQ(parseFeed(R"({"version":"1.2","url":"http://127.0.0.1:8/d"})").url, "http://127.0.0.1:8/d");
    // Each body here fails one rule: not an object, an empty or non-string version, no url, or a
    // url that is neither https nor http to loopback.
    for (const char* body : {"", "[]", "{}", R"({"version":"","url":"https://a/b"})", R"({"version":2,"url":"https://a/b"})",
                             R"({"version":"2","url":"http://downloads.example/x"})",
                             R"({"version":"2","url":"file:///etc/passwd"})", R"({"version":"2"})"}) {
        EXPECT_THROW(parseFeed(body), FeedError) << body;
    }
}

TEST(UpdaterFeed, PlainHttpOnlyForTheLoopbackInterface) {
    const struct {
        const char* address;
        bool acceptable;
    } cases[] = {
        {"https://updates.example/feed.json", true},
        {"http://127.0.0.1:8/feed.json", true},
        {"http://127.200.0.1:8/feed.json", true},
        {"http://LOCALHOST:8/feed.json", true},
        {"http://[::1]:8/feed.json", true},
        {"http://127.example.com/feed.json", false},
        {"http://127.0.0.1.example.com/feed.json", false},
        {"http://128.0.0.1/feed.json", false},
        {"http://[::2]/feed.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAcceptableAddress(c.address), c.acceptable) << c.address;
}

TEST(Updater, CannotStartWithoutASecureFeed) {
    for (const char* feed : {"", "http://updates.example/feed.json", "javascript:alert(1)"}) {
        Updater updater({feed, "1.0"}, std::make_shared<RecordingDriver>());
        EXPECT_THROW(updater.start(), FeedError) << feed;
        EXPECT_FALSE(updater.canCheckForUpdates());
        updater.checkForUpdates();  // does nothing
    }
}

TEST(Updater, ReportsUpToDateNewerAndFailedChecksAndCannotCheckWhileChecking) {
    FakeHttpServer server;
    // Picks the feed's reply for each round; atomic because the server's handler reads it while
    // the test writes it.
    std::atomic<int> mode{0};
    server.on("GET", "/feed.json", [&](const RecordedRequest&) {
        Reply reply;
        switch (mode.load()) {
        case 0: reply = Reply::json(200, R"({"version":"1.0.0","url":"https://kestu.example/get"})"); break;
        case 1: reply = Reply::json(200, R"({"version":"1.1","url":"https://kestu.example/get"})"); break;
        case 2: reply = Reply::json(404, "{}"); break;
        default: reply = Reply::json(200, "not json"); break;
        }
        // The delay keeps each check running long enough for the test to see it busy and to send a
        // second, ignored check.
        reply.delay = 100ms;
        return reply;
    });
    auto driver = std::make_shared<RecordingDriver>();
    Updater updater({server.baseURL() + "/feed.json", "1.0"}, driver);
    std::atomic<int> notifications{0};
    updater.setObserver([&] { ++notifications; });
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.start();
    EXPECT_TRUE(updater.canCheckForUpdates());
    // start() notifies the observer once.
    EXPECT_EQ(notifications.load(), 1);

    const std::vector<std::string> expected = {
        "up to date 1.0",
        "update 1.1 https://kestu.example/get over 1.0",
        "failed The update feed answered with status 404",
        "failed The update feed is not a JSON object",
    };
    for (int i = 0; i < 4; ++i) {
        mode = i;
        updater.checkForUpdates();
        EXPECT_FALSE(updater.canCheckForUpdates());
        updater.checkForUpdates();  // ignored while the first runs
        // Waiting for the line first, then for availability, gives the check time to finish before
        // the next round changes mode.
        ASSERT_TRUE(eventually([&] { return driver->lines().size() == static_cast<std::size_t>(i + 1); }));
        ASSERT_TRUE(eventually([&] { return updater.canCheckForUpdates(); }));
        EXPECT_EQ(driver->lines().back(), expected[static_cast<std::size_t>(i)]);
    }
    // Four requests, not eight, show that every second call was dropped.
    EXPECT_EQ(server.requestCount("/feed.json"), 4u);
    // One notification from start and two per check: 1 + 4 * 2 = 9.
    EXPECT_EQ(notifications.load(), 1 + 4 * 2);
}
