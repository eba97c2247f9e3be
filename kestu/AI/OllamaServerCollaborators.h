// The steps through which the local Ollama server runtime works, each replaceable: the health
// probe, the installation lookup, the launcher, the handle of a server process started by this
// application, and the sleeper between readiness probes.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestu/Model/CancellationError.h"

namespace platform::process {
class ChildProcess;
}

namespace kestu {

// Where Ollama is installed: an application bundle (which manages its own server) or the
// command-line executable.
struct OllamaInstallation {
    enum class Kind { application, executable };

    Kind kind = Kind::executable;
    std::string path;

    static OllamaInstallation application(std::string path) { return {Kind::application, std::move(path)}; }
    static OllamaInstallation executable(std::string path) { return {Kind::executable, std::move(path)}; }

    friend bool operator==(const OllamaInstallation&, const OllamaInstallation&) = default;
};

struct OllamaInstallationLocator {
    std::function<std::optional<std::string>()> applicationURL;
    std::vector<std::string> executableURLs;  // searched in order
    std::function<bool(const std::string& path)> isExecutableFile;

    // The application before any executable; else the first executable that passes the test.
    std::optional<OllamaInstallation> locate() const;

    // "/usr/local/bin/ollama", "/usr/bin/ollama", "/bin/ollama".
    static const std::vector<std::string>& defaultExecutableURLs();
    // Linux has no Ollama application bundle to open: the lookup finds none, and the executables
    // are tested with access(2).
    static OllamaInstallationLocator live();
};

class OllamaOwnedProcess {
public:
    virtual ~OllamaOwnedProcess() = default;
    // The process state now; a process that exited never counts as running again.
    virtual bool isRunning() = 0;
    // Asks the process to end; does not wait.
    virtual void terminate() = 0;
};

class OllamaServerLaunching {
public:
    virtual ~OllamaServerLaunching() = default;
    // The started server process for an executable; nothing for an application, which manages
    // its own server. Fails when the launch fails.
    virtual std::shared_ptr<OllamaOwnedProcess> launch(const OllamaInstallation& installation) = 0;
};

class OllamaServerHealthChecking {
public:
    virtual ~OllamaServerHealthChecking() = default;
    // Whether the server answers its version probe; false for every kind of failure.
    virtual bool isHealthy() = 0;
};

class OllamaReadinessSleeping {
public:
    virtual ~OllamaReadinessSleeping() = default;
    // Waits the given time; throws CancellationError when the stop token asks to stop.
    virtual void sleep(double seconds, std::stop_token stop) = 0;
};

// A server process started with posix_spawn.
class PosixOllamaOwnedProcess final : public OllamaOwnedProcess {
public:
    explicit PosixOllamaOwnedProcess(std::unique_ptr<platform::process::ChildProcess> process);
    ~PosixOllamaOwnedProcess() override;  // leaves the process running

    bool isRunning() override;
    void terminate() override;
    int pid() const;

private:
    std::unique_ptr<platform::process::ChildProcess> process_;
};

class SystemOllamaServerLauncher final : public OllamaServerLaunching {
public:
    std::function<void(const std::string& applicationPath)> openApplication;
    std::function<std::shared_ptr<OllamaOwnedProcess>(const std::string& executablePath)> startProcess;

    // openApplication fails (there is no application bundle to open on Linux); startProcess runs
    // `<path> serve` without a shell, inheriting the environment and standard input, with its
    // output discarded. The server listens where `serverURL` (the server Kestu talks to, the
    // default local one when not given) points, whatever OLLAMA_HOST this process inherited, and
    // ends when this process ends, also when it is killed.
    SystemOllamaServerLauncher();
    explicit SystemOllamaServerLauncher(const std::string& serverURL);

    std::shared_ptr<OllamaOwnedProcess> launch(const OllamaInstallation& installation) override;

    // `listenAddress` is given to the server as OLLAMA_HOST.
    static std::shared_ptr<OllamaOwnedProcess> startServeProcess(const std::string& executablePath,
                                                                 const std::string& listenAddress);
    // The host and port of a server URL as OLLAMA_HOST takes them: "localhost:11434" for
    // "http://localhost:11434", "[::1]:8080" for "http://[::1]:8080".
    static std::string listenAddress(const std::string& serverURL);
};

// GET <versionURL> with a 0.25 s time-out and no user agent; healthy when the answer is 200 with a
// JSON object whose "version" is a non-empty string.
class CurlOllamaHealthChecker final : public OllamaServerHealthChecking {
public:
    static constexpr std::chrono::milliseconds timeout{250};

    explicit CurlOllamaHealthChecker(std::string versionURL);
    bool isHealthy() override;

private:
    std::string versionURL_;
};

// Sleeps on the monotonic clock; a stop request wakes it at once.
class ContinuousOllamaReadinessSleeper final : public OllamaReadinessSleeping {
public:
    void sleep(double seconds, std::stop_token stop) override;
};

}  // namespace kestu
