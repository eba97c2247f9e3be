/*
 * A test HTTP/1.1 server on the IPv4 loopback interface that records requests and answers them
 * from registered handlers, with optional delays, byte ranges, chunked bodies and injected
 * connection faults. The constructor binds and starts an accept thread, which starts a worker
 * thread per connection; each worker reads one request, records it, runs the matching route or the
 * fallback, and writes one reply before closing. Routes, recorded requests, open sockets, workers
 * and the stopping flag are shared under mutex_. close stops accepting and shuts down open sockets
 * so blocked workers wake, and the destructor then joins the workers.
 */
#include "platform/http/testing/FakeHttpServer.h"
#include "platform/http/TextRules.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace platform::http::testing {

namespace {

using detail::equalsIgnoringCase;
using detail::trimmed;

// Loops over partial sends; MSG_NOSIGNAL makes a write to a closed peer fail with an error instead
// of raising SIGPIPE, and that failure returns false.
bool sendAll(int socket, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Linger on with a zero timeout makes the following close send a reset instead of an orderly
// shutdown.
void resetConnection(int socket) {
    linger option{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

// Waits until the client closes the connection or the server shuts it down.
void holdOpen(int socket) {
    char byte;
    while (::recv(socket, &byte, 1, 0) > 0) {
    }
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Unlisted codes still get a reason phrase so the status line stays well formed.
        default: return "Status";
    }
}

// Narrows a reply that accepts ranges to the part that "Range: bytes=N-" asks for.
void applyRange(Reply& reply, const RecordedRequest& request) {
    // Only 200 replies that opt in and carry a whole body are narrowed; chunked replies go out as
    // they are.
    if (!reply.acceptsRanges || reply.status != 200 || !reply.pieces.empty()) return;
    const std::optional<std::string> range = request.header("Range");
    // Only the open-ended form "bytes=N-" is served; any other Range header leaves the full 200
    // reply.
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return;
    std::size_t from = 0;
    const char* first = range->data() + 6;
    const char* last = range->data() + range->size() - 1;
    const auto [end, error] = std::from_chars(first, last, from);
    if (error != std::errc() || end != last) return;
    const std::size_t size = reply.body.size();
    if (from >= size) {
        reply.status = 416;
        reply.body.clear();
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    } else {
        reply.status = 206;
        reply.body.erase(0, from);
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                                        "/" + std::to_string(size));
    }
}

std::string chunk(std::string_view data) {
    char size[32];
    // A chunk is its size in lower-case hex, CRLF, the data and CRLF, so 26 bytes start with
    // "1a\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

Reply reply(int status, std::vector<Header> headers, std::string body) {
    Reply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.body = std::move(body);
    return reply;
}

// Reads one request from the socket; absent when the peer closed before a whole one arrived.
std::optional<RecordedRequest> readRequest(int socket) {
    std::string buffer;
    char block[16384];
    size_t headerEnd;
    // Reads until the blank line that ends the head; bytes received after it already belong to the
    // body.
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t received = ::recv(socket, block, sizeof block, 0);
        if (received <= 0) return std::nullopt;
        buffer.append(block, static_cast<size_t>(received));
    }
    RecordedRequest request;
    std::string_view head(buffer.data(), headerEnd);
    const auto lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    // A request line without two spaces counts as no request.
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return std::nullopt;
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    request.path = request.target.substr(0, request.target.find('?'));

    size_t contentLength = 0;
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        Header header{std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))};
        // Only Content-Length decides how much body to wait for; a request without it has no body
        // beyond what arrived with the head.
        if (equalsIgnoringCase(header.first, "Content-Length")) contentLength = std::stoul(header.second);
        request.headers.push_back(std::move(header));
    }
    request.body = buffer.substr(headerEnd + 4);
    while (request.body.size() < contentLength) {
        const ssize_t received = ::recv(socket, block, sizeof block, 0);
        if (received <= 0) return std::nullopt;
        request.body.append(block, static_cast<size_t>(received));
    }
    return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
    return reply(status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body));
}

Reply Reply::text(int status, std::string body) {
    return reply(status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body));
}

Reply Reply::redirect(int status, std::string location, std::vector<Header> headers) {
    headers.emplace_back("Location", std::move(location));
    return reply(status, std::move(headers), {});
}

// Port 0 lets the system choose a free port; getsockname reads back the one bound.
FakeHttpServer::FakeHttpServer(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        const int error = errno;
        ::close(listener_);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Requests without a route get a JSON 404 until setFallback replaces this.
    fallback_ = [](const RecordedRequest&) { return Reply::json(404, R"({"error":"not found"})"); };
    // Started last, once listener_, port_ and fallback_ are set, because the thread uses them.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// close runs first, so the acceptor has been joined and no workers are added; they are moved out
// under the lock and joined without it, since each worker takes mutex_ as it finishes.
FakeHttpServer::~FakeHttpServer() {
    close();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
}

std::string FakeHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // A later handler for the same method and path replaces the earlier one.
    routes_[{method, path}] = std::move(handler);
}

void FakeHttpServer::setFallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

// Returns a copy, so the caller can read it while workers keep recording.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests_) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void FakeHttpServer::close() {
    {
        std::lock_guard lock(mutex_);
        // Only the first call shuts down; later calls, the destructor's included, return at once.
        if (stopping_) return;
        stopping_ = true;
        // Shutting down open sockets wakes workers blocked in recv while reading a request or
        // holding a connection open.
        for (int socket : openSockets_) ::shutdown(socket, SHUT_RDWR);
    }
    // Wakes workers waiting in pause, which then return false.
    stopped_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
}

bool FakeHttpServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // True after the full duration; false as soon as the server is stopping, even for a zero
    // duration.
    return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

void FakeHttpServer::acceptLoop() {
    while (true) {
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Checking stopping_ and registering the socket under one lock means close either finds
        // the socket in openSockets_ to shut it down or this loop sees stopping_ and closes it.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(socket);
            return;
        }
        const int noDelay = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        openSockets_.push_back(socket);
        workers_.emplace_back([this, socket] { serve(socket); });
    }
}

void FakeHttpServer::serve(int socket) {
    // Removes the socket from openSockets_ before closing it, so close never shuts down a
    // descriptor number that has since been reused.
    auto finish = [this, socket] {
        {
            std::lock_guard lock(mutex_);
            openSockets_.erase(std::remove(openSockets_.begin(), openSockets_.end(), socket), openSockets_.end());
        }
        ::close(socket);
    };

    std::optional<RecordedRequest> request = readRequest(socket);
    if (!request) {
        finish();
        return;
    }
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // The request is recorded before its handler runs; the handler is copied out under the
        // lock and called without it, so a handler can use the server's locked methods.
        requests_.push_back(*request);
        const auto route = routes_.find({request->method, request->path});
        handler = route != routes_.end() ? route->second : fallback_;
    }
    Reply reply;
    try {
        reply = handler(*request);
    } catch (const std::exception& error) {
        // A handler's std::exception becomes a 500 text reply carrying its message.
        reply = Reply::text(500, error.what());
    }

    // The delay ends early when the server closes, and the connection is then dropped without a
    // reply.
    if (!pause(reply.delay)) {
        finish();
        return;
    }
    applyRange(reply, *request);
    using Fault = Reply::Fault;
    // closeBeforeReply closes without writing anything; resetBeforeReply below resets the
    // connection instead.
    if (reply.fault == Fault::closeBeforeReply) {
        finish();
        return;
    }
    if (reply.fault == Fault::resetBeforeReply) {
        resetConnection(socket);
        finish();
        return;
    }

    // A reply to HEAD has the head it would have to GET, and nothing after it.
    const bool headOnly = request->method == "HEAD";
    const bool chunked = !reply.pieces.empty();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    // A Content-Length set by the handler is kept; otherwise one is computed from the body, and
    // chunked replies get Transfer-Encoding instead.
    bool lengthGiven = false;
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        lengthGiven = lengthGiven || equalsIgnoringCase(name, "Content-Length");
    }
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (!lengthGiven) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    // Each connection carries one exchange, so the client does not reuse it.
    head += "Connection: close\r\n\r\n";

    const bool faultInBody =
        reply.fault == Fault::cutBody || reply.fault == Fault::resetAfterHead || reply.fault == Fault::stallInBody;
    bool open;
    if (headOnly) {
        open = sendAll(socket, head);
    } else if (!chunked) {
        std::string_view body(reply.body);
        // A body fault sends only part of the body under the full Content-Length: cutAfter bytes,
        // or half by default, so 5 of 10 bytes.
        if (faultInBody) body = body.substr(0, reply.cutAfter.value_or(body.size() / 2));
        open = sendAll(socket, head + std::string(body));
    } else {
        open = sendAll(socket, head);
        for (const auto& [delay, piece] : reply.pieces) {
            // Once a send fails or the server stops, later pieces are skipped.
            open = open && pause(delay) && sendAll(socket, chunk(piece));
        }
        // With a body fault the terminating zero-size chunk is left out, so the chunked body stays
        // unfinished.
        if (open && !faultInBody) sendAll(socket, "0\r\n\r\n");
    }
    // After the partial body, resetAfterHead tears the connection down, and stallInBody keeps it
    // open until the client closes or the server shuts it down.
    if (open && reply.fault == Fault::resetAfterHead) resetConnection(socket);
    if (open && reply.fault == Fault::stallInBody) holdOpen(socket);
    finish();
}

}  // namespace platform::http::testing
