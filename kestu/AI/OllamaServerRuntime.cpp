/*
 * Runs at most one start-up at a time for a configured Ollama server. ensureRunning probes health
 * and, when the server is down, joins or creates a shared Startup record whose work runs on a
 * jthread. That thread runs startServer, which refuses any host but the default local one, reuses
 * or forgets an earlier owned process, locates and launches an installation, records the process,
 * then polls health until a deadline. mutex_ guards startupTask_, startupThread_ and
 * ownedProcess_. Each Startup's own mutex guards its done flag, failure and waiter count, and the
 * two locks are never held together.
 */
#include "kestu/AI/OllamaServerRuntime.h"

#include "platform/http/Url.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace kestu {

namespace {

using Error = OllamaServerRuntimeError;

std::optional<std::string> lowercased(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string lower = *text;
    // Lowercases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
    // tolower as negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

const platform::http::Url& defaultLocalServer() {
    // Parsed once and dereferenced unchecked, so this relies on defaultLocalServerURL always
    // parsing.
    static const platform::http::Url url = *platform::http::Url::parse(defaultLocalServerURL());
    return url;
}

}  // namespace

const std::string& defaultLocalServerURL() {
    static const std::string url = "http://localhost:11434";
    return url;
}

const char* OllamaServerRuntimeError::what() const noexcept {
    switch (kind_) {
        case Kind::notInstalled: return "Ollama is not installed. Install Ollama, then try again";
        case Kind::launchFailed: return "Kestu found Ollama but could not start it. Try opening Ollama manually";
        case Kind::startupTimedOut: return "Ollama did not become ready in time. Try opening Ollama manually";
        case Kind::remoteServerUnavailable: return "The configured Ollama server is unavailable";
    }
    // Reached only for a kind value outside the enum.
    return "";
}

OllamaServerRuntime::OllamaServerRuntime(std::string host, Collaborators collaborators)
    : host_(std::move(host)), collaborators_(std::move(collaborators)) {}

OllamaServerRuntime::~OllamaServerRuntime() {
    // The thread is moved out under the lock and joined outside it, because the thread's body
    // takes mutex_ before it ends; joining while holding mutex_ could deadlock.
    std::jthread startup;
    {
        std::lock_guard lock(mutex_);
        startup = std::move(startupThread_);
    }
    if (startup.joinable()) {
        // The stop reaches the sleeper between probes, which throws CancellationError; the thread
        // stores it as the start-up's failure.
        startup.request_stop();
        startup.join();
    }
}

std::shared_ptr<OllamaServerRuntime> OllamaServerRuntime::live(const std::string& host) {
    const auto base = platform::http::Url::parse(host);
    const std::string versionURL =
        base ? base->appendingPath("api/version").toString() : host + "/api/version";
    Collaborators collaborators{
        std::make_shared<CurlOllamaHealthChecker>(versionURL),
        OllamaInstallationLocator::live(),
        std::make_shared<SystemOllamaServerLauncher>(host),
        std::make_shared<ContinuousOllamaReadinessSleeper>(),
        15,
        0.25,
        {},
    };
    return std::make_shared<OllamaServerRuntime>(host, std::move(collaborators));
}

bool OllamaServerRuntime::isDefaultLocalServer(const std::string& text) {
    const auto url = platform::http::Url::parse(text);
    if (!url) return false;
    const auto& reference = defaultLocalServer();
    return lowercased(url->scheme) == lowercased(reference.scheme) && lowercased(url->host) == lowercased(reference.host) &&
           url->port == reference.port && (url->path.empty() || url->path == "/") && !url->query && !url->fragment;
}

double OllamaServerRuntime::now() const {
    // An injected uptime replaces the steady clock; the deadline arithmetic needs only seconds
    // that never go backwards.
    if (collaborators_.uptime) return collaborators_.uptime();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool OllamaServerRuntime::ownsServerProcess() const {
    std::lock_guard lock(mutex_);
    return ownedProcess_ != nullptr;
}

bool OllamaServerRuntime::isStarting() const {
    std::lock_guard lock(mutex_);
    // The start-up thread clears startupTask_ before it marks the task done, so this can read
    // false while waiters are still being woken.
    return startupTask_ != nullptr;
}

int OllamaServerRuntime::startupWaiters() const {
    std::shared_ptr<Startup> task;
    {
        std::lock_guard lock(mutex_);
        // The task is copied out first so its own mutex is taken without holding mutex_.
        task = startupTask_;
    }
    if (!task) return 0;
    std::lock_guard lock(task->mutex);
    return task->waiters;
}

void OllamaServerRuntime::ensureRunning(std::stop_token stop) {
    // Fast path: a healthy server takes no lock and starts no thread.
    if (collaborators_.healthChecker->isHealthy()) return;

    std::shared_ptr<Startup> task;
    std::jthread finished;  // the thread of an earlier start-up, which has ended
    {
        std::lock_guard lock(mutex_);
        // A caller arriving during a start-up joins the existing task instead of starting another.
        task = startupTask_;
        if (!task) {
            task = std::make_shared<Startup>();
            startupTask_ = task;
            // The previous thread has already cleared startupTask_ but may still be signalling its
            // waiters. It is moved out and joined after the lock is released, rather than joined
            // by the jthread assignment while mutex_ is held.
            finished = std::move(startupThread_);
            // The task is captured by shared pointer, so the record stays alive for the thread and
            // for any waiter after the runtime drops its reference.
            startupThread_ = std::jthread([this, task](std::stop_token startupStop) {
                std::exception_ptr failure;
                try {
                    startServer(startupStop);
                } catch (...) {
                    failure = std::current_exception();
                }
                {
                    std::lock_guard runtimeLock(mutex_);
                    // Cleared only if it is still this task, and before done is set, so a caller
                    // arriving after this point starts a fresh start-up rather than waiting on a
                    // finished one.
                    if (startupTask_ == task) startupTask_.reset();
                }
                {
                    std::lock_guard taskLock(task->mutex);
                    task->done = true;
                    // Every waiter rethrows the same stored exception.
                    task->failure = failure;
                }
                task->finished.notify_all();
            });
        }
    }
    if (finished.joinable()) finished.join();

    std::unique_lock lock(task->mutex);
    ++task->waiters;
    // This stop_token overload returns early when this caller's token asks to stop, leaving the
    // start-up thread and the other waiters untouched.
    task->finished.wait(lock, stop, [&] { return task->done; });
    --task->waiters;
    // done still false means the wait ended through this caller's stop request.
    if (!task->done) throw CancellationError();
    if (task->failure) std::rethrow_exception(task->failure);
}

void OllamaServerRuntime::startServer(std::stop_token stop) {
    // Probed again because the server may have come up between the caller's probe and this
    // thread's start.
    if (collaborators_.healthChecker->isHealthy()) return;
    // Only the default local server is ever started; any other host that fails the probe is
    // reported unavailable without a launch.
    if (!isDefaultLocalServer(host_)) throw Error(Error::Kind::remoteServerUnavailable);

    std::shared_ptr<OllamaOwnedProcess> owned;
    {
        std::lock_guard lock(mutex_);
        owned = ownedProcess_;
    }
    if (owned) {
        // A still-running earlier process is waited for again instead of launching a second
        // server.
        if (owned->isRunning()) {
            waitUntilReady(stop);
            return;
        }
        std::lock_guard lock(mutex_);
        // Compared before resetting because stopOwnedServer may already have swapped the pointer
        // out.
        if (ownedProcess_ == owned) ownedProcess_.reset();
    }

    const auto installation = collaborators_.installationLocator.locate();
    if (!installation) throw Error(Error::Kind::notInstalled);

    std::shared_ptr<OllamaOwnedProcess> process;
    try {
        process = collaborators_.launcher->launch(*installation);
    } catch (...) {
        // Every launch exception, the unsupported application open included, becomes launchFailed.
        throw Error(Error::Kind::launchFailed);
    }
    {
        std::lock_guard lock(mutex_);
        // An application launch stores null here, so ownsServerProcess stays false.
        ownedProcess_ = process;
    }
    waitUntilReady(stop);
}

void OllamaServerRuntime::waitUntilReady(std::stop_token stop) {
    const double deadline = now() + collaborators_.startupTimeout;
    // Written as !(now() > deadline) so a time exactly at the deadline still gets a probe.
    while (!(now() > deadline)) {
        const double probeStart = now();
        if (collaborators_.healthChecker->isHealthy()) return;

        std::shared_ptr<OllamaOwnedProcess> owned;
        {
            std::lock_guard lock(mutex_);
            owned = ownedProcess_;
        }
        if (owned && !owned->isRunning()) {
            {
                std::lock_guard lock(mutex_);
                if (ownedProcess_ == owned) ownedProcess_.reset();
            }
            throw Error(Error::Kind::launchFailed);  // the server ended before it answered
        }

        // With probeStart 10.0, an interval of 0.25 and a deadline of 25.0, wake is 10.25; a probe
        // that took 0.3 s leaves current past wake, so no sleep happens and the next probe runs at
        // once.
        const double wake = std::min(deadline, probeStart + collaborators_.pollingInterval);
        const double current = now();
        if (wake > current) {
            collaborators_.sleeper->sleep(wake - current, stop);
        } else if (now() >= deadline) {
            break;
        }
    }
    // A timed-out start-up terminates the process it launched, if any, before reporting.
    stopOwnedServer();
    throw Error(Error::Kind::startupTimedOut);
}

void OllamaServerRuntime::stopOwnedServer() {
    std::shared_ptr<OllamaOwnedProcess> owned;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock hands the process to one caller only, so concurrent calls
        // terminate it at most once.
        owned.swap(ownedProcess_);
    }
    // terminate does not wait, so the process may still be exiting when this returns.
    if (owned && owned->isRunning()) owned->terminate();
}

}  // namespace kestu
