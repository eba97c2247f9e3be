/*
 * Tests the analytics client against a local fake HTTP server. Each test registers a handler for
 * /capture/, starts a client aimed at the server's base URL, captures events, and flushes with a
 * timeout before inspecting the recorded requests. The cases are: start refuses bad settings, a
 * capture carries exactly four fields, failures are dropped behind a bounded queue, and an
 * uncaught exception in a forked child is reported by its type alone.
 */
#include "platform/analytics/AnalyticsClient.h"
#include "platform/http/testing/FakeHttpServer.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <set>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using platform::analytics::Client;
using platform::analytics::Configuration;
using platform::http::testing::FakeHttpServer;
using platform::http::testing::RecordedRequest;
using platform::http::testing::Reply;
using kestu::testing::eventually;

namespace {

// Fixes the test token and sets the given host; every other setting keeps its default.
Configuration configurationFor(const std::string& host) {
    Configuration configuration;
    configuration.projectToken = "phc_test";
    configuration.host = host;
    return configuration;
}

Configuration configurationFor(const FakeHttpServer& server) { return configurationFor(server.baseURL()); }

}  // namespace

TEST(AnalyticsClient, RefusesMissingSettingsAndInsecureHosts) {
    struct Case {
        std::string token, host;
        bool starts;
    };
    // Empty token or host, a non-http(s) scheme and an unparsable host are all refused. Plain http
    // is accepted for localhost, [::1] and any 127.x.x.x address.
    const Case cases[] = {
        {"", "https://eu.example.com", false},
        {"token", "", false},
        {"token", "http://analytics.example.com", false},
        {"token", "ftp://127.0.0.1", false},
        {"token", "not a url", false},
        {"token", "https://eu.example.com", true},
        {"token", "http://127.0.0.1:9", true},
        {"token", "http://localhost:9", true},
        // Plain http only for the loopback interface named by itself, not for names like it.
        {"token", "http://127.example.com", false},
        {"token", "http://127.0.0.1.example.com:9", false},
        {"token", "http://localhost.example.com:9", false},
        {"token", "http://127.8.9.10:9", true},
        {"token", "http://[::1]:9", true},
    };
    for (const auto& c : cases) {
        Configuration configuration;
        configuration.projectToken = c.token;
        configuration.host = c.host;
        // A refused configuration makes start return a null pointer.
        EXPECT_EQ(Client::start(configuration) != nullptr, c.starts) << c.token << " " << c.host;
    }
}

TEST(AnalyticsClient, PostsOnlyTokenEventIdentityAndTimeToCapture) {
    FakeHttpServer server;
    server.on("POST", "/capture/", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
    auto client = Client::start(configurationFor(server));
    ASSERT_TRUE(client);
    client->capture("meeting_started");
    client->capture("transcription_model_selected");
    // Requests are inspected only after flush reports success within 5 s, so both posts have been
    // recorded.
    ASSERT_TRUE(client->flush(5s));

    const auto requests = server.requests("/capture/");
    ASSERT_EQ(requests.size(), 2u);
    std::set<std::string> identities;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].header("content-type"), "application/json");
        const auto body = nlohmann::json::parse(requests[i].body);
        std::set<std::string> keys;
        for (const auto& item : body.items()) keys.insert(item.key());
        // The exact key set is compared, so adding any field to the body fails this test.
        EXPECT_EQ(keys, (std::set<std::string>{"api_key", "distinct_id", "event", "timestamp"}));
        EXPECT_EQ(body["api_key"], "phc_test");
        EXPECT_EQ(body["event"], i == 0 ? "meeting_started" : "transcription_model_selected");
        EXPECT_EQ(body["distinct_id"], client->distinctID());
        // The trailing Z requires timestamps in UTC.
        EXPECT_TRUE(body["timestamp"].get<std::string>().ends_with("Z"));
        identities.insert(body["distinct_id"]);
    }
    EXPECT_EQ(identities.size(), 1u);

    // Every run has an identity of its own.
    auto second = Client::start(configurationFor(server));
    // A second client started in the same process must get a different identity.
    EXPECT_NE(second->distinctID(), client->distinctID());
}

TEST(AnalyticsClient, DropsFailuresAndBoundsTheQueue) {
    FakeHttpServer server;
    server.on("POST", "/capture/", [](const RecordedRequest&) {
        // Each reply is a 500 after 200 ms, so the client is still busy while the 50 captures
        // arrive and most of them meet a full queue.
        Reply reply = Reply::json(500, "{}");
        reply.delay = 200ms;
        return reply;
    });
    auto configuration = configurationFor(server);
    // With a limit of 3, at most three events wait while one request is outstanding.
    configuration.queueLimit = 3;
    auto client = Client::start(configuration);
    for (int i = 0; i < 50; ++i) client->capture("event");
    ASSERT_TRUE(client->flush(10s));
    // One may be in flight while three wait; everything past that was dropped at once.
    EXPECT_LE(server.requestCount("/capture/"), 4u);
    EXPECT_GE(server.requestCount("/capture/"), 1u);

    // With the server gone, a further capture must not block: flush still has to succeed within
    // the timeout.
    server.close();
    client->capture("after the server went away");
    EXPECT_TRUE(client->flush(10s));
}

TEST(AnalyticsClient, ExceptionReportCarriesTheTypeNeverTheMessage) {
    // The child is forked while this process has one thread (a fork beside the server's thread
    // can leave a lock held in the child); it learns the server's address through a pipe.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child blocks on the pipe until the parent writes the host followed by a newline.
    if (child == 0) {
        ::close(pipeEnds[1]);
        std::string host;
        char c = 0;
        while (::read(pipeEnds[0], &c, 1) == 1 && c != '\n') host += c;
        auto client = Client::start(configurationFor(host));
        // The thread's exception is uncaught, so std::terminate runs and the process aborts;
        // `_exit` is reached only if the throw does not end the process.
        platform::analytics::installExceptionCapture(client.get());
        std::thread([] { throw std::invalid_argument("Board meeting /home/ana/secret.m4a"); }).join();
        _exit(0);
    }
    ::close(pipeEnds[0]);
    // The server, and with it its thread, is created only after the fork, in the parent.
    FakeHttpServer server;
    server.on("POST", "/capture/", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
    const std::string host = server.baseURL() + "\n";
    ASSERT_EQ(::write(pipeEnds[1], host.data(), host.size()), static_cast<ssize_t>(host.size()));
    ::close(pipeEnds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Death by SIGABRT shows the child ended through the abort path after the capture hook ran.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);

    ASSERT_TRUE(eventually([&] { return server.requestCount("/capture/") == 1; }));
    const auto request = server.requests("/capture/").front();
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["event"], "$exception");
    EXPECT_EQ(body["properties"]["$exception_type"], "std::invalid_argument");
    // Neither part of the exception's message may appear anywhere in the body.
    EXPECT_EQ(request.body.find("secret"), std::string::npos);
    EXPECT_EQ(request.body.find("Board"), std::string::npos);
}
