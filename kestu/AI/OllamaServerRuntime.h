// Makes sure an Ollama server answers before the model catalogue or a generation needs it: when
// the server at the default local address does not answer, the runtime finds an installed Ollama,
// starts it and waits until it answers; at quit it stops a server process that it started itself,
// and only that one.
#pragma once

#include "kestu/AI/OllamaServerCollaborators.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace kestu {

// "http://localhost:11434": the address of the local Ollama server, shared by everything that
// talks to it.
const std::string& defaultLocalServerURL();

class OllamaServerManaging {
public:
    virtual ~OllamaServerManaging() = default;
    // Returns once the server answers its health probe; fails with OllamaServerRuntimeError. A
    // caller whose stop token asks to stop gets CancellationError; a start-up under way goes on
    // for the others.
    virtual void ensureRunning(std::stop_token stop = {}) = 0;
    virtual void stopOwnedServer() = 0;
};

class OllamaServerRuntimeError : public std::exception {
public:
    enum class Kind { notInstalled, launchFailed, startupTimedOut, remoteServerUnavailable };

    explicit OllamaServerRuntimeError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;

    friend bool operator==(const OllamaServerRuntimeError& a, const OllamaServerRuntimeError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

// Thread-safe. One start-up at a time: concurrent callers that find the server down wait for the
// same start-up, which runs on a thread of its own, so a caller that gives up never cancels it.
class OllamaServerRuntime final : public OllamaServerManaging {
public:
    struct Collaborators {
        std::shared_ptr<OllamaServerHealthChecking> healthChecker;
        OllamaInstallationLocator installationLocator;
        std::shared_ptr<OllamaServerLaunching> launcher;
        std::shared_ptr<OllamaReadinessSleeping> sleeper;
        double startupTimeout = 15;     // seconds
        double pollingInterval = 0.25;  // seconds, from the start of one probe to the next
        std::function<double()> uptime;  // monotonic seconds; the steady clock when empty
    };

    OllamaServerRuntime(std::string host, Collaborators collaborators);
    // Stops a start-up under way (its wait between probes ends with CancellationError) and waits
    // for its thread. The owned server process is left alone: stopOwnedServer stops it.
    ~OllamaServerRuntime() override;

    // The runtime of the application: probe at <host>/api/version, the default executables,
    // launch with posix_spawn.
    static std::shared_ptr<OllamaServerRuntime> live(const std::string& host = defaultLocalServerURL());

    void ensureRunning(std::stop_token stop = {}) override;
    void stopOwnedServer() override;

    // Whether the URL is the default local server: same scheme and host name (letters of either
    // case), same port, a path that is empty or "/", and no query or fragment.
    static bool isDefaultLocalServer(const std::string& url);

    const std::string& host() const { return host_; }
    bool ownsServerProcess() const;
    bool isStarting() const;
    // Callers waiting for the start-up under way.
    int startupWaiters() const;

private:
    struct Startup {
        std::mutex mutex;
        std::condition_variable_any finished;
        bool done = false;
        int waiters = 0;
        std::exception_ptr failure;
    };

    void startServer(std::stop_token stop);
    void waitUntilReady(std::stop_token stop);
    double now() const;

    const std::string host_;
    const Collaborators collaborators_;

    mutable std::mutex mutex_;
    std::shared_ptr<Startup> startupTask_;
    std::jthread startupThread_;
    std::shared_ptr<OllamaOwnedProcess> ownedProcess_;
};

}  // namespace kestu
