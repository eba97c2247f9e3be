/*
 * Supplies the concrete steps the server runtime calls in turn. The locator tries an application
 * lookup before a fixed list of executable paths. The launcher either hands an application path to
 * a callback or spawns `<path> serve` with OLLAMA_HOST set to the host and port of the server URL.
 * A handle wraps the spawned child, an HTTP version probe judges health, and a sleeper waits on
 * the steady clock until a deadline or a stop request.
 */
#include "kestu/AI/OllamaServerCollaborators.h"

#include "kestu/AI/OllamaServerRuntime.h"
#include "platform/http/HttpClient.h"
#include "platform/http/Url.h"
#include "platform/process/ChildProcess.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace kestu {

std::optional<OllamaInstallation> OllamaInstallationLocator::locate() const {
    // An empty applicationURL function is skipped rather than called, so a locator built without
    // one goes straight to the executable list.
    if (applicationURL) {
        if (auto application = applicationURL()) return OllamaInstallation::application(*application);
    }
    for (const auto& path : executableURLs) {
        // A missing isExecutableFile test makes every path fail, so the locator then returns
        // nullopt even when paths are listed.
        if (isExecutableFile && isExecutableFile(path)) return OllamaInstallation::executable(path);
    }
    return std::nullopt;
}

const std::vector<std::string>& OllamaInstallationLocator::defaultExecutableURLs() {
    // A function-local static is built once, on first use; live() copies it into each locator it
    // makes.
    static const std::vector<std::string> paths = {"/usr/local/bin/ollama", "/usr/bin/ollama", "/bin/ollama"};
    return paths;
}

OllamaInstallationLocator OllamaInstallationLocator::live() {
    return OllamaInstallationLocator{
        [] { return std::optional<std::string>(); },
        defaultExecutableURLs(),
        [](const std::string& path) {
            struct stat status {};
            // stat follows symlinks, so a link to a regular file passes; S_ISREG rejects
            // directories, which access(X_OK) alone would accept because search permission counts
            // as execute.
            return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
        },
    };
}

PosixOllamaOwnedProcess::PosixOllamaOwnedProcess(std::unique_ptr<platform::process::ChildProcess> process)
    : process_(std::move(process)) {}

PosixOllamaOwnedProcess::~PosixOllamaOwnedProcess() = default;

// Each member forwards to the child, so a null process passed to the constructor cannot be used.
bool PosixOllamaOwnedProcess::isRunning() { return process_->isRunning(); }

void PosixOllamaOwnedProcess::terminate() { process_->terminate(); }

int PosixOllamaOwnedProcess::pid() const { return process_->pid(); }

SystemOllamaServerLauncher::SystemOllamaServerLauncher() : SystemOllamaServerLauncher(defaultLocalServerURL()) {}

SystemOllamaServerLauncher::SystemOllamaServerLauncher(const std::string& serverURL)
    : openApplication([](const std::string& path) {
          throw std::runtime_error("Opening the application " + path + " is not supported on this system");
      }),
      startProcess([address = listenAddress(serverURL)](const std::string& executablePath) {
          return startServeProcess(executablePath, address);
      }) {}

std::shared_ptr<OllamaOwnedProcess> SystemOllamaServerLauncher::launch(const OllamaInstallation& installation) {
    // An application yields nullptr because no child exists to own, so the runtime records no
    // process for it.
    if (installation.kind == OllamaInstallation::Kind::application) {
        openApplication(installation.path);
        return nullptr;
    }
    return startProcess(installation.path);
}

std::shared_ptr<OllamaOwnedProcess> SystemOllamaServerLauncher::startServeProcess(const std::string& executablePath,
                                                                                  const std::string& listenAddress) {
    // An OLLAMA_HOST of 0.0.0.0 in the user's environment would open the server to the network
    // while Kestu talks to it on the loopback interface; and a server left behind by a Kestu that
    // was killed would keep its models in memory.
    return std::make_shared<PosixOllamaOwnedProcess>(platform::process::ChildProcess::spawn(
        executablePath, {"serve"},
        {.discardOutput = true, .environment = {{"OLLAMA_HOST", listenAddress}}, .endWithParent = true}));
}

std::string SystemOllamaServerLauncher::listenAddress(const std::string& serverURL) {
    const auto url = platform::http::Url::parse(serverURL);
    if (!url || !url->host) return serverURL;
    return *url->host + (url->port ? ":" + std::to_string(*url->port) : std::string());
}

CurlOllamaHealthChecker::CurlOllamaHealthChecker(std::string versionURL) : versionURL_(std::move(versionURL)) {}

bool CurlOllamaHealthChecker::isHealthy() {
    try {
        platform::http::Request request;
        request.url = versionURL_;
        request.timeout = timeout;
        // Transport failures, the 250 ms time-out among them, surface as exceptions that the catch
        // below turns into false.
        const auto response = platform::http::Client{}.send(request);
        if (response.status != 200) return false;
        // With allow_exceptions false, malformed JSON yields a discarded value instead of
        // throwing.
        const auto body = nlohmann::json::parse(response.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return false;
        const auto version = body.find("version");
        // {"version": ""} and {"version": 5} are both unhealthy; only a non-empty string passes.
        return version != body.end() && version->is_string() && !version->get<std::string>().empty();
    } catch (...) {
        return false;
    }
}

void ContinuousOllamaReadinessSleeper::sleep(double seconds, std::stop_token stop) {
    // The mutex and condition variable are local, so nothing else notifies them: only the deadline
    // or the stop token's callback, registered by this wait_until overload, ends the wait.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, seconds)));
    // The predicate is always false, so spurious wakeups go back to waiting until the deadline or
    // a stop.
    woken.wait_until(lock, stop, deadline, [] { return false; });
    // The token is checked after the wait, so a stop that arrives just after the deadline still
    // throws.
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace kestu
