#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for tests and benchmarks. Each
// route answers with a Reply that can also be slow, streamed piece by piece, answer a Range
// request with the part asked for, or fail: refuse, cut off or reset the connection at any byte,
// or hold it open without sending more. Every connection carries one request and is closed after
// the reply; a reply to HEAD has no body.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform::http::testing {

using Header = std::pair<std::string, std::string>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    std::vector<Header> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    // A fault in the body sends `cutAfter` bytes of it, or every piece of a chunked body without
    // the end.
    enum class Fault {
        none,
        closeBeforeReply,  // read the request, then close without a byte
        resetBeforeReply,  // read the request, then reset the connection
        cutBody,           // announce the whole body, send part of it, close
        resetAfterHead,    // send the head and part of the body, then reset
        stallInBody,       // send the head and part of the body, then keep the connection open
                           // without another byte until the client leaves or the server closes
    };

    int status = 200;
    // A Content-Length given here is sent instead of the body's own length.
    std::vector<Header> headers;
    std::string body;
    // When not empty the body is sent with chunked transfer encoding instead: each piece after
    // its delay. `body` is ignored then.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
    std::chrono::milliseconds delay{0};  // before anything is sent
    Fault fault = Fault::none;
    std::optional<std::size_t> cutAfter;  // half the body when unset
    // Answers "Range: bytes=N-" with 206 and the body from byte N on, or with 416 when N lies at
    // or past its end; only for a status of 200 and a body sent whole.
    bool acceptsRanges = false;

    static Reply json(int status, std::string body);
    static Reply text(int status, std::string body);
    // A redirect to `location` with any further headers.
    static Reply redirect(int status, std::string location, std::vector<Header> headers = {});
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeHttpServer {
public:
    // Listens on the given port of 127.0.0.1; 0 picks an ephemeral one. A test that brings a
    // server back on the port of one it closed passes that port.
    explicit FakeHttpServer(std::uint16_t port = 0);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string baseURL() const;  // "http://127.0.0.1:PORT"

    // Routes a method and path (without query) to a handler, replacing an earlier one.
    void on(const std::string& method, const std::string& path, Handler handler);
    // Answers requests that no route takes; the default answers 404 with an "error" JSON body.
    void setFallback(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    std::size_t requestCount(std::string_view path) const { return requests(path).size(); }
    void clearRequests();

    // Stops listening: later connections are refused. Replies under way are cut short.
    void close();

private:
    void acceptLoop();
    void serve(int socket);
    // Waits for the given time unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds duration);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    Handler fallback_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> openSockets_;
    std::vector<std::thread> workers_;
};

}  // namespace platform::http::testing
