/*
 * Sends analytics events as JSON POSTs to the capture/ path of the configured host. start checks
 * the configuration, then launches a sender thread that takes queued bodies one at a time and
 * posts each outside the lock. capture only queues, flush waits for the queue to drain, and the
 * destructor stops and joins the thread. installExceptionCapture registers a client and a
 * terminate handler. That handler posts the uncaught exception's type synchronously, then chains
 * to the handler that was in place before.
 */
#include "platform/analytics/AnalyticsClient.h"

#include "platform/http/Url.h"

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <random>
#include <typeinfo>

namespace platform::analytics {
namespace {

// Builds a random version-4 UUID: 16 bytes from random_device with the version and variant bits
// forced, written as lowercase hex with dashes before bytes 4, 6, 8 and 10, giving 8-4-4-4-12
// groups.
std::string randomIdentity() {
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device() & 0xFF);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string text;
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string isoTimestamp() {
    const auto now = std::chrono::system_clock::now();
    // Milliseconds come from the same reading as the seconds, so an epoch time ending in 457 ms
    // prints as .457 on that second; gmtime_r renders UTC.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return buffer;
}

// Exchanged to null when the terminate handler uses it, so at most one report is sent; a destroyed
// client clears it only if it is the one registered.
std::atomic<Client*> exceptionClient{nullptr};
std::terminate_handler previousHandler = nullptr;

[[noreturn]] void reportAndTerminate() {
    if (Client* client = exceptionClient.exchange(nullptr)) {
        if (auto error = std::current_exception()) {
            try {
                client->captureExceptionNow(exceptionTypeName(error), std::chrono::milliseconds(2000));
            } catch (...) {
            }
        }
    }
    // Lets earlier terminate handling run; abort ends the process if that handler returns.
    if (previousHandler) previousHandler();
    std::abort();
}

}  // namespace

// Accepts https, or plain http only for a loopback host; a string without a scheme or host is
// refused.
bool isAcceptableHost(const std::string& host) {
    const auto url = platform::http::Url::parse(host);
    if (!url || !url->scheme || !url->host || url->host->empty()) return false;
    if (*url->scheme == "https") return true;
    return *url->scheme == "http" && platform::http::isLoopbackHost(*url->host);
}

std::unique_ptr<Client> Client::start(Configuration configuration) {
    // A bad configuration yields no client rather than an error. The constructor dereferences the
    // parse result, which this check has already validated.
    if (configuration.projectToken.empty() || configuration.host.empty() || !isAcceptableHost(configuration.host)) {
        return nullptr;
    }
    std::unique_ptr<Client> client(new Client(std::move(configuration)));
    // The raw pointer stays valid for run because the destructor joins the thread before the
    // client goes.
    client->sender_ = std::thread([raw = client.get()] { raw->run(); });
    return client;
}

Client::Client(Configuration configuration)
    : configuration_(std::move(configuration)),
      endpoint_(platform::http::Url::parse(configuration_.host)->appendingPath("capture/").toString()),
      distinctID_(randomIdentity()) {}

Client::~Client() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that run's wait sees it. Events still queued are never sent, since
        // run returns on stopping before taking another.
        stopping_ = true;
    }
    changed_.notify_all();
    if (sender_.joinable()) sender_.join();
    Client* self = this;
    // Clears the registration only if this client is still the registered one.
    exceptionClient.compare_exchange_strong(self, nullptr);
}

std::string Client::body(const std::string& event, const std::optional<std::string>& exceptionType) const {
    nlohmann::json json = {
        {"api_key", configuration_.projectToken},
        {"event", event},
        {"distinct_id", distinctID_},
        {"timestamp", isoTimestamp()},
    };
    if (exceptionType) json["properties"] = {{"$exception_type", *exceptionType}};
    // With replace, invalid UTF-8 in the event text is substituted instead of making dump throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Client::capture(const std::string& event) {
    {
        std::lock_guard lock(mutex_);
        // Events are dropped silently after stopping, or once queueLimit bodies are already
        // waiting.
        if (stopping_ || queue_.size() >= configuration_.queueLimit) return;
        queue_.push_back(body(event));
    }
    changed_.notify_all();
}

bool Client::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns true once the queue is empty and no post is in flight, or false if limit passes
    // first; run notifies after each post.
    return changed_.wait_for(lock, limit, [&] { return queue_.empty() && !sending_; });
}

void Client::captureExceptionNow(const std::string& typeName, std::chrono::milliseconds limit) {
    // Posts on the calling thread, bypassing the queue and its limit, with limit as the request
    // timeout.
    post(body("$exception", typeName), limit);
}

void Client::post(const std::string& body, std::chrono::milliseconds timeout) const {
    platform::http::Request request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.timeout = timeout;
    http_.send(request);
}

void Client::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::string next = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
        // Unlocked for the network call, so capture and flush are not held up by it.
        lock.unlock();
        try {
            post(next, configuration_.requestTimeout);
        } catch (...) {
            // A lost event is not worth bothering the user with.
        }
        lock.lock();
        sending_ = false;
        changed_.notify_all();
    }
}

void installExceptionCapture(Client* client) {
    exceptionClient.store(client);
    std::terminate_handler current = std::set_terminate(reportAndTerminate);
    // Without this check, a second install would record reportAndTerminate as its own previous
    // handler, and it would call itself.
    if (current != reportAndTerminate) previousHandler = current;
}

std::string exceptionTypeName(const std::exception_ptr& error) {
    if (!error) return "unknown";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        const char* mangled = typeid(exception).name();
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        // Falls back to the mangled name when demangling fails; std::free does nothing on a null
        // pointer.
        std::string name = status == 0 && demangled ? demangled : mangled;
        std::free(demangled);
        return name;
    } catch (...) {
        // An exception not derived from std::exception has no type name here.
        return "unknown";
    }
}

}  // namespace platform::analytics
