/*
 * Exercises the HTTP client against an in-process fake server that records each request it
 * receives and answers from handlers registered per method and path. Each test registers replies
 * with on(), sends through a Client by send() or stream(), then checks the returned response and
 * the server's recorded requests. Transport faults, timeouts, cancellation and bad URLs are
 * expected to surface as TransportError, and failureCode extracts its code. A path with no handler
 * gets a 404, which the first test relies on.
 */
#include "platform/http/HttpClient.h"
#include "platform/http/testing/FakeHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using platform::http::Client;
using platform::http::Request;
using platform::http::TransportError;
using platform::http::TransportErrorCode;
using platform::http::testing::FakeHttpServer;
using platform::http::testing::RecordedRequest;
using platform::http::testing::Reply;

namespace {

// Builds a request for a path on the fake server and leaves the method at its default. The 10 s
// timeout is a ceiling that the fault cases override, well above the delays that passing tests
// use.
Request get(const FakeHttpServer& server, const std::string& path) {
    Request request;
    request.url = server.baseURL() + path;
    request.timeout = 10s;
    return request;
}

// Returns the code of the TransportError that send throws. A send that returns normally records a
// non-fatal failure and yields unknown, so the caller's comparison fails too. Any other exception
// type propagates out of the test.
TransportErrorCode failureCode(const Client& client, const Request& request, std::stop_token stop = {}) {
    try {
        client.send(request, stop);
    } catch (const TransportError& error) {
        return error.code();
    }
    ADD_FAILURE() << "the request did not fail";
    return TransportErrorCode::unknown;
}

}  // namespace

// Non-2xx statuses such as 503, and the 404 for an unrouted path, come back as ordinary responses
// rather than TransportError.
TEST(HttpClient, ReturnsStatusHeadersAndBodyOfEveryStatus) {
    FakeHttpServer server;
    server.on("GET", "/ok", [](const RecordedRequest&) { return Reply::json(200, R"({"a":1})"); });
    server.on("GET", "/busy", [](const RecordedRequest&) { return Reply::json(503, R"({"error":"busy"})"); });
    Client client;

    const auto ok = client.send(get(server, "/ok"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"a":1})");
    // The lookup uses a lowercase name, so the header getter is expected to match names regardless
    // of case.
    EXPECT_EQ(ok.header("content-type"), "application/json; charset=utf-8");

    const auto busy = client.send(get(server, "/busy"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"busy"})");

    const auto missing = client.send(get(server, "/nothing"));
    EXPECT_EQ(missing.status, 404);
}

// Sends one POST with body, query, headers and user agent, then a bare request, and checks both on
// the server's record. The second request must carry no User-Agent at all, not a default one.
TEST(HttpClient, SendsMethodBodyHeadersAndUserAgentOnlyWhenGiven) {
    FakeHttpServer server;
    server.on("POST", "/echo", [](const RecordedRequest& request) { return Reply::text(200, request.body); });
    Client client;

    Request post = get(server, "/echo?x=1");
    post.method = "POST";
    post.body = std::string(100000, 'z');  // large enough that a 100-continue round trip would show
    post.headers = {{"Content-Type", "application/json"}};
    post.userAgent = "Kestu/1.0";
    // The echo handler returns the body it received, so equality shows all 100 000 bytes arrived
    // intact.
    EXPECT_EQ(client.send(post).body, post.body);

    client.send(get(server, "/plain"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    // The recorded target keeps the query string, so the client must send path and query exactly
    // as given.
    EXPECT_EQ(requests[0].target, "/echo?x=1");
    EXPECT_EQ(requests[0].header("User-Agent"), "Kestu/1.0");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[1].header("User-Agent").has_value());
}

// Checks three behaviours. Without followRedirects the 302 itself is returned. With it, each
// intermediate response is kept in redirects, in order, while the final response has only its own
// headers. Authorization is sent only while the host stays the first one.
TEST(HttpClient, FollowsRedirectsKeepsTheirHeadsAndTheAuthorizationOnTheFirstHost) {
    FakeHttpServer server;
    // The same server under another host name stands for another host.
    const std::string otherHost = "http://localhost:" + std::to_string(server.port());
    server.on("GET", "/start", [](const RecordedRequest&) {
        Reply reply = Reply::redirect(302, "/moved", {{"X-Step", "one"}});
        reply.body = "see /moved";
        return reply;
    });
    server.on("GET", "/moved", [&](const RecordedRequest&) {
        // A 307 to the other host name: the request that follows must drop Authorization, even
        // though it reaches the same server.
        return Reply::redirect(307, otherHost + "/end", {{"X-Step", "two"}});
    });
    server.on("GET", "/end", [](const RecordedRequest&) { return Reply::text(200, "done"); });
    // Redirects to itself without end, for the redirect cap checked at the end of the test.
    server.on("GET", "/loop", [](const RecordedRequest&) { return Reply::redirect(302, "/loop"); });
    Client client;

    Request request = get(server, "/start");
    request.headers = {{"Authorization", "Bearer secret"}};
    const auto direct = client.send(request);
    EXPECT_EQ(direct.status, 302);
    EXPECT_EQ(direct.header("Location"), "/moved");
    // redirects stays empty when following is off, even though the answer is a redirect.
    EXPECT_TRUE(direct.redirects.empty());

    server.clearRequests();
    request.followRedirects = true;
    const auto followed = client.send(request);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "done");
    ASSERT_EQ(followed.redirects.size(), 2u);
    EXPECT_EQ(followed.redirects[0].status, 302);
    EXPECT_EQ(followed.redirects[0].header("X-Step"), "one");
    EXPECT_EQ(followed.redirects[1].status, 307);
    EXPECT_EQ(followed.redirects[1].header("X-Step"), "two");
    // X-Step appeared only on the redirects, so its absence shows the final response's headers are
    // not merged with theirs.
    EXPECT_FALSE(followed.header("X-Step").has_value());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
    // The hop from /start to /moved is relative, so it stays on the first host and keeps the
    // token.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests[2].path, "/end");
    EXPECT_FALSE(requests[2].header("Authorization").has_value());

    server.clearRequests();
    Request loop = get(server, "/loop");
    loop.followRedirects = true;
    // Eleven recorded requests means the client sends the original plus ten redirected requests,
    // then fails instead of sending a twelfth.
    EXPECT_THROW(client.send(loop), TransportError);
    EXPECT_EQ(server.requests().size(), 11u);  // the request and ten redirects
}

// stream() is expected to call the head callback once before any body bytes, call the piece
// callback for the received data, and return the head. Piece boundaries on the wire need not match
// the server's pieces, so the test joins the pieces instead of counting them.
TEST(HttpClient, StreamsPiecesInOrderAfterTheHead) {
    FakeHttpServer server;
    server.on("GET", "/stream", [](const RecordedRequest&) {
        Reply reply;
        reply.pieces = {{0ms, "one\n"}, {20ms, "two\n"}, {20ms, "three\n"}};
        return reply;
    });
    Client client;
    std::vector<std::string> events;
    const auto head = client.stream(
        get(server, "/stream"),
        [&](const platform::http::ResponseHead& head) { events.push_back("head " + std::to_string(head.status)); },
        [&](std::string_view piece) { events.emplace_back(piece); });
    EXPECT_EQ(head.status, 200);
    // At least the head plus one piece; more entries are allowed because the transport may split
    // or merge pieces.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "head 200");
    std::string body;
    for (size_t i = 1; i < events.size(); ++i) body += events[i];
    EXPECT_EQ(body, "one\ntwo\nthree\n");
}

// A 204 with no body still triggers exactly one head callback and no error.
TEST(HttpClient, EmptyBodyStillDeliversTheHead) {
    FakeHttpServer server;
    server.on("GET", "/empty", [](const RecordedRequest&) { return Reply::text(204, ""); });
    Client client;
    int heads = 0;
    client.stream(get(server, "/empty"), [&](const auto&) { ++heads; }, [](std::string_view) {});
    EXPECT_EQ(heads, 1);
}

// The reader throws on the first piece. The same logic_error must escape stream() without being
// wrapped in TransportError, and the second piece, 5 s away, must not be waited for.
TEST(HttpClient, ExceptionFromTheReaderEndsTheTransferUnchanged) {
    FakeHttpServer server;
    server.on("GET", "/stream", [](const RecordedRequest&) {
        Reply reply;
        reply.pieces = {{0ms, "one\n"}, {5000ms, "never\n"}};
        return reply;
    });
    Client client;
    const auto started = std::chrono::steady_clock::now();
    // Passing {} as the head handler checks that stream() accepts a missing head callback.
    EXPECT_THROW(client.stream(get(server, "/stream"), {}, [](std::string_view) { throw std::logic_error("stop"); }),
                 std::logic_error);
    // 4 s is below the 5000 ms wait before the second piece, so passing shows the transfer was
    // abandoned at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// One row of the fault table: the reply the server gives, the overall and optional idle limits set
// on the request, and the expected error code. An empty idleTimeout leaves the request's default
// idle limit in place.
struct FaultCase {
    const char* name;
    Reply reply;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::milliseconds> idleTimeout;
    TransportErrorCode expected;
};

TEST(HttpClient, MapsConnectionFaultsToTheirCodes) {
    // Makes a 200 with a 4000-byte body that the server spoils with the given fault. With chunked
    // set, the reply is sent as pieces, which covers a body cut short without a fixed length.
    auto faulty = [](Reply::Fault fault, bool chunked = false) {
        Reply reply = Reply::json(200, std::string(4000, 'x'));
        if (chunked) reply.pieces = {{0ms, "{\"a\":"}};
        reply.fault = fault;
        return reply;
    };
    // A valid reply held back by delay before it is sent, to trip the overall timeout.
    auto slow = [](std::chrono::milliseconds delay) {
        Reply reply = Reply::json(200, "{}");
        reply.delay = delay;
        return reply;
    };
    Reply silentStream;
    // One byte, then 3 s of silence: within the 10 s overall limit but past the 300 ms idle limit.
    silentStream.pieces = {{0ms, "a"}, {3000ms, "b"}};

    // Every disconnect maps to networkConnectionLost, whether it comes before the head, in the
    // body or by reset. Only the two timing cases map to timedOut.
    const std::vector<FaultCase> cases = {
        {"closed before reply", faulty(Reply::Fault::closeBeforeReply), 10s, {}, TransportErrorCode::networkConnectionLost},
        {"reset before reply", faulty(Reply::Fault::resetBeforeReply), 10s, {}, TransportErrorCode::networkConnectionLost},
        {"body cut short", faulty(Reply::Fault::cutBody), 10s, {}, TransportErrorCode::networkConnectionLost},
        {"chunked body cut short", faulty(Reply::Fault::cutBody, true), 10s, {}, TransportErrorCode::networkConnectionLost},
        {"reset inside the body", faulty(Reply::Fault::resetAfterHead), 10s, {}, TransportErrorCode::networkConnectionLost},
        {"slower than the limit", slow(3000ms), 300ms, {}, TransportErrorCode::timedOut},
        {"silent longer than the idle limit", silentStream, 10s, 300ms, TransportErrorCode::timedOut},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh server per case, so one case's fault cannot leak into the next.
        FakeHttpServer server;
        // The reply is copied into the capture, so the handler does not refer to the loop
        // variable.
        server.on("GET", "/x", [reply = testCase.reply](const RecordedRequest&) { return reply; });
        Request request = get(server, "/x");
        request.timeout = testCase.timeout;
        request.idleTimeout = testCase.idleTimeout;
        EXPECT_EQ(failureCode(Client{}, request), testCase.expected);
    }
}

// The URL is taken before close(), so the request targets a port nothing listens on. The refused
// connect must be told apart from a lost connection.
TEST(HttpClient, RefusedConnectionCannotConnectToHost) {
    FakeHttpServer server;
    const Request request = get(server, "/x");
    server.close();
    EXPECT_EQ(failureCode(Client{}, request), TransportErrorCode::cannotConnectToHost);
}

TEST(HttpClient, IdleLimitRestartsWithEveryByte) {
    FakeHttpServer server;
    server.on("GET", "/trickle", [](const RecordedRequest&) {
        Reply reply;
        // Six one-byte pieces 400 ms apart take about 2.4 s, more than the 1.5 s idle limit. The
        // test passes only if each byte restarts the idle clock.
        for (int i = 0; i < 6; ++i) reply.pieces.emplace_back(400ms, "x");
        return reply;
    });
    Request request = get(server, "/trickle");
    request.idleTimeout = 1500ms;  // far above the gap between pieces, below the whole reply
    EXPECT_EQ(Client{}.send(request).body, "xxxxxx");
}

// A stop from another thread after 100 ms must end a request whose reply is held back 10 s. A
// token that is already stopped must fail without waiting. Both must report cancelled.
TEST(HttpClient, StopTokenCancelsAWaitingRequestPromptly) {
    FakeHttpServer server;
    server.on("GET", "/slow", [](const RecordedRequest&) {
        Reply reply = Reply::json(200, "{}");
        reply.delay = 10s;
        return reply;
    });
    std::stop_source source;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureCode(Client{}, get(server, "/slow"), source.get_token()), TransportErrorCode::cancelled);
    // 5 s is half the server delay, so passing shows the wait did not run until the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Joined before source goes out of scope, since the thread refers to it.
    canceller.join();

    std::stop_source already;
    already.request_stop();
    EXPECT_EQ(failureCode(Client{}, get(server, "/slow"), already.get_token()), TransportErrorCode::cancelled);
}

// An unknown scheme and a space in the host must be rejected as badURL; no server is involved.
TEST(HttpClient, UnusableUrlIsBadUrl) {
    Request request;
    request.url = "nothing://at all";
    EXPECT_EQ(failureCode(Client{}, request), TransportErrorCode::badURL);
}
