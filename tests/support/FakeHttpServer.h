/*
 * A loopback HTTP server for tests. The constructor binds port 0, reads back the port the kernel
 * chose and starts an accept thread. Each accepted connection gets its own worker thread, which
 * parses one request, records it under `mutex_`, passes it to the handler and writes the answer.
 * Workers and the acceptor check `stopping_` between short waits. That lets the destructor stop
 * them all by setting it, shutting the listener down, and joining the acceptor before the workers.
 */
#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for tests of HTTP clients.
// Every request is answered by the test's handler; the response can be cut after a number of
// body bytes (the connection is closed), or stall there until the client gives up. One
// connection per request ("Connection: close").

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestu::testing {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    // A name sent twice keeps its last value. `header()` returns an empty string for a missing
    // name, so a missing header and an empty one look the same.
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Answer "Range: bytes=N-" requests with 206 and the rest of the body (416 past its end).
    bool honourRange = false;
    // Send only this many body bytes (after any range is applied), then close the connection...
    std::optional<std::size_t> cutAfter;
    // ...or, when set, keep the connection open without sending more until the client leaves.
    bool stallAtCut = false;

    // `respond()` adds Content-Length from the body unless `headers` already holds one.
    static FakeResponse with(int status, std::string body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
        FakeResponse r;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return r;
    }

    // The body stays empty, and Location goes after the `extra` headers.
    static FakeResponse redirect(int status, const std::string& location,
                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
        FakeResponse r;
        r.status = status;
        r.headers = std::move(extra);
        r.headers.emplace_back("Location", location);
        return r;
    }
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    // Throws when the socket cannot be made, bound or put to listening. `port_` is read back
    // before the acceptor starts, so `port()` is valid as soon as construction returns.
    explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, so every member the loop reads is already set.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // Workers take `mutex_` to record their requests, so they are joined after the lock is
    // released; joining under it could deadlock. The acceptor is joined before the swap, so no
    // worker can be added to `workers_` after it.
    ~FakeHttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
    }

    int port() const { return port_; }
    std::string baseAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy taken under the lock, so a test can read it while workers are still
    // appending.
    std::vector<FakeRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Matches the method string exactly, as sent (e.g. "HEAD").
    std::size_t count(const std::string& method) const {
        auto all = requests();
        return std::count_if(all.begin(), all.end(), [&](auto& r) { return r.method == method; });
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // Any other accept failure is retried.
                if (stopping_) return;
                continue;
            }
            // The lock is needed because the destructor swaps `workers_` under the same mutex.
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    // Waits up to `ms` for the socket to be readable; false when the server is stopping.
    bool waitReadable(int fd, int ms) {
        // Polls in 50 ms slices, so a stop is noticed within about 50 ms instead of after the
        // whole `ms`.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    static std::string lower(std::string s) {
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    // Returns without answering when 10 s pass with nothing to read, the client closes, or the
    // server stops; the caller then closes `fd`.
    void serve(int fd) {
        std::string data;
        char buffer[8192];
        std::size_t headerEnd;
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!waitReadable(fd, 10000)) return;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            data.append(buffer, std::size_t(n));
        }
        FakeRequest request;
        std::string head = data.substr(0, headerEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        // The method is the text before the first space, and the target is the text between the
        // first and last spaces: "GET /x?y=1 HTTP/1.1" gives "GET" and "/x?y=1".
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        request.method = first.substr(0, sp1);
        request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // Skips the request line; the header lines follow it.
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                // Only leading spaces are removed; trailing text is kept.
                value.erase(0, value.find_first_not_of(' '));
                request.headers[lower(line.substr(0, colon))] = value;
            }
            pos = end + 2;
        }
        // Bytes that arrived with the header already count toward the body.
        request.body = data.substr(headerEnd + 4);
        // Without Content-Length, the body is only what arrived with the header.
        if (auto length = request.header("content-length"); !length.empty()) {
            std::size_t wanted = std::stoul(length);
            while (request.body.size() < wanted) {
                if (!waitReadable(fd, 10000)) return;
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                request.body.append(buffer, std::size_t(n));
            }
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so `requests()` shows it even when the answer is
            // cut or stalls.
            requests_.push_back(request);
        }
        respond(fd, request, handler_(request));
    }

    // Codes not listed get "Status"; clients read the number.
    static const char* reason(int status) {
        switch (status) {
            case 200: return "OK";
            case 206: return "Partial Content";
            case 301: return "Moved Permanently";
            case 302: return "Found";
            case 307: return "Temporary Redirect";
            case 401: return "Unauthorized";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 416: return "Range Not Satisfiable";
            case 500: return "Internal Server Error";
            default: return "Status";
        }
    }

    void respond(int fd, const FakeRequest& request, FakeResponse response) {
        std::string body = response.body;
        std::size_t fullLength = body.size();
        std::vector<std::pair<std::string, std::string>> headers = response.headers;
        std::string range = request.header("range");
        if (response.honourRange && response.status == 200 && range.rfind("bytes=", 0) == 0 &&
            range.back() == '-') {
            std::size_t from = std::stoul(range.substr(6));
            if (from >= fullLength) {
                response.status = 416;
                body.clear();
                headers.emplace_back("Content-Range", "bytes */" + std::to_string(fullLength));
            } else {
                response.status = 206;
                body = body.substr(from);
                headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                          std::to_string(fullLength - 1) + "/" +
                                                          std::to_string(fullLength));
            }
        }
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
        bool hasLength = false;
        for (auto& [name, value] : headers) {
            if (lower(name) == "content-length") hasLength = true;
            out += name + ": " + value + "\r\n";
        }
        // This counts the whole, post-range body even when `cutAfter` sends fewer bytes, so the
        // client sees the body end short.
        if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        // A HEAD gets the same headers, including the body's length, but no body bytes.
        if (request.method != "HEAD") {
            std::size_t send = response.cutAfter ? std::min(*response.cutAfter, body.size()) : body.size();
            out += body.substr(0, send);
        }
        sendAll(fd, out);
        // A stall happens only where a cut was set, once the cut bytes have been sent.
        if (request.method != "HEAD" && response.cutAfter && response.stallAtCut) {
            // Hold the connection until the client closes it or the server stops.
            while (!stopping_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    char c;
                    // A receive of 0 bytes or an error means the client has gone.
                    if (::recv(fd, &c, 1, 0) <= 0) break;
                }
            }
        }
    }

    // `MSG_NOSIGNAL` turns a closed peer into an error return instead of SIGPIPE. The first error
    // ends the send, and the rest is dropped.
    static void sendAll(int fd, const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += std::size_t(n);
        }
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    // Read by the acceptor and by every worker without the mutex.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Mutable so that the const `requests()` can lock it.
    mutable std::mutex mutex_;
    // One thread per connection, joined only in the destructor.
    std::vector<std::thread> workers_;
    std::vector<FakeRequest> requests_;
};

}  // namespace kestu::testing
