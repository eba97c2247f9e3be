#pragma once

// Sends usage events by name to a product-analytics service. Each event is one POST of
// {"api_key","event","distinct_id","timestamp"} to `<host>/capture/`, from one sender thread; the
// identity is random for each run and never stored. Nothing else leaves the machine: no
// properties, no titles, names or paths. Failures are dropped, and a full queue drops new events
// rather than holding up the caller.

#include "platform/http/HttpClient.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform::analytics {

struct Configuration {
    std::string projectToken;
    std::string host;  // https, or http to a loopback address only
    std::size_t queueLimit = 256;
    std::chrono::milliseconds requestTimeout{5000};
};

// True when the address may receive events: https anywhere, plain http only on loopback.
bool isAcceptableHost(const std::string& host);

class Client {
public:
    // Starts the sender thread. Fails (nullptr) when the token or host is empty or the host is
    // not acceptable.
    static std::unique_ptr<Client> start(Configuration configuration);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Queues one event; returns at once.
    void capture(const std::string& event);
    // Waits until every queued event has been sent or dropped, at most `limit`. True when the
    // queue emptied in time.
    bool flush(std::chrono::milliseconds limit);

    // Reports a process-ending exception as "$exception" carrying only the exception's type: sent
    // at once on the calling thread, bounded by `limit`.
    void captureExceptionNow(const std::string& typeName, std::chrono::milliseconds limit);

    const std::string& distinctID() const { return distinctID_; }

    // The JSON body of one event (public for tests).
    std::string body(const std::string& event, const std::optional<std::string>& exceptionType = {}) const;

private:
    explicit Client(Configuration configuration);
    void run();
    void post(const std::string& body, std::chrono::milliseconds timeout) const;

    Configuration configuration_;
    std::string endpoint_;
    std::string distinctID_;
    platform::http::Client http_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    std::thread sender_;
};

// Installs a terminate handler that reports the escaping exception's type through `client`
// (within two seconds), then ends the process as the previous handler would. The client must
// outlive the process's last chance to terminate; pass the one the application keeps.
void installExceptionCapture(Client* client);

// The demangled type of an exception object, for reports that must not carry its message.
std::string exceptionTypeName(const std::exception_ptr& error);

}  // namespace platform::analytics
