#pragma once

// A small blocking HTTP client over libcurl. Every call runs on the calling thread and may be
// cancelled through a std::stop_token; transport failures are reported as TransportError with a
// code that tells a refused connection from a lost one or a time-out.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

enum class TransportErrorCode {
    cannotConnectToHost,    // nothing listens at the address (connection refused)
    networkConnectionLost,  // the connection was reset or closed before the reply was complete
    timedOut,               // no answer within the request's time limits
    cancelled,              // the caller's stop token asked to stop
    cannotFindHost,         // the host name did not resolve
    badURL,                 // the URL cannot be used
    unknown,
};

class TransportError : public std::runtime_error {
public:
    TransportError(TransportErrorCode code, const std::string& message);
    TransportErrorCode code() const noexcept { return code_; }

private:
    TransportErrorCode code_;
};

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method = "GET";
    std::string url;  // http or https
    // An Authorization header goes to the host of `url` only, never to a redirect target on
    // another host, port or scheme.
    std::vector<Header> headers;
    std::string body;
    // Sent as the User-Agent header when not empty; libcurl sends none otherwise.
    std::string userAgent;
    // Limit on the whole exchange, from connecting to the last byte.
    std::optional<std::chrono::milliseconds> timeout;
    // Limit on a silence: the longest time without any byte from the server, counted from the
    // start of the request and restarted by every byte received.
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Limit on setting up the connection; the smaller of the two limits above when unset.
    std::optional<std::chrono::milliseconds> connectTimeout;
    // Follows up to 10 redirects to http and https addresses.
    bool followRedirects = false;
};

struct ResponseHead {
    int status = 0;
    std::vector<Header> headers;
    // The redirects that were followed to reach this response, first one first (without
    // redirects of their own).
    std::vector<ResponseHead> redirects;

    // The value of the first header of that name (case-insensitive), when there is one.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response : ResponseHead {
    std::string body;
};

class Client {
public:
    // Performs the request and returns the whole response, whatever its status.
    Response send(const Request& request, std::stop_token stop = {}) const;

    // Performs the request and hands the body over piece by piece as it arrives. onHead runs
    // once, before the first piece; an exception thrown by either callback ends the transfer and
    // reaches the caller unchanged. Returns the response head.
    ResponseHead stream(const Request& request,
                        const std::function<void(const ResponseHead&)>& onHead,
                        const std::function<void(std::string_view)>& onData,
                        std::stop_token stop = {}) const;
};

}  // namespace platform::http
