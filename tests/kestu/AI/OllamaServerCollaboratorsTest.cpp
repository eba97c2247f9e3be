/*
 * Tests the collaborators OllamaServerRuntime uses to find, probe, wait for, start and stop an
 * Ollama server. Some tests use fakes; others launch a fake ollama executable as a real process.
 * The executable is steered through KESTU_FAKE_OLLAMA_* environment variables that set its
 * behaviour, log file and port file, and the tests read the log to see its arguments and whether
 * it was terminated. PortFileHealthChecker connects the executable's ephemeral port to the curl
 * health checker. RuntimeWithFakeExecutable wraps the launcher's startProcess to capture the
 * started process and its pid. A separate helper program is killed to check that the server does
 * not outlive it.
 */
#include "kestu/AI/OllamaServerCollaborators.h"
#include "kestu/AI/OllamaServerRuntime.h"
#include "platform/http/testing/FakeHttpServer.h"
#include "platform/process/ChildProcess.h"

#include "AITestSupport.h"
#include "support/Eventually.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace kestu;
using namespace std::chrono_literals;
using kestu::testing::eventually;
using kestu::testing::failureOf;
using platform::http::testing::FakeHttpServer;
using platform::http::testing::RecordedRequest;
using platform::http::testing::Reply;

namespace {

// A missing file reads as an empty string, which the checker and the polls below treat as not
// ready yet.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Probes the fake `ollama` executable, which listens on an ephemeral port that it writes to a file
// once it is ready.
class PortFileHealthChecker : public OllamaServerHealthChecking {
public:
    explicit PortFileHealthChecker(std::filesystem::path portFile) : portFile_(std::move(portFile)) {}
    // An empty port file means the fake is not yet listening. Otherwise the check goes to the real
    // curl checker on that port's version path.
    bool isHealthy() override {
        const std::string port = contents(portFile_);
        if (port.empty()) return false;
        return CurlOllamaHealthChecker("http://127.0.0.1:" + port + "/api/version").isHealthy();
    }

private:
    std::filesystem::path portFile_;
};

}  // namespace

TEST(OllamaInstallationLocator, SearchOrder) {
    // The locator's search order; the cases list their existing paths in a different order.
    const std::vector<std::string> paths = {"/opt/first/ollama", "/usr/local/bin/ollama", "/usr/bin/ollama"};
    const struct {
        const char* name;
        std::optional<std::string> application;
        std::vector<std::string> executable;
        std::optional<OllamaInstallation> expected;
    } cases[] = {
        {"application wins", "/Applications/Ollama.app", {"/opt/first/ollama"}, OllamaInstallation::application("/Applications/Ollama.app")},
        {"first executable in order", std::nullopt, {"/usr/bin/ollama", "/usr/local/bin/ollama"},
         OllamaInstallation::executable("/usr/local/bin/ollama")},
        {"nothing", std::nullopt, {}, std::nullopt},
    };
    for (const auto& testCase : cases) {
        const OllamaInstallationLocator locator{
            [&] { return testCase.application; },
            paths,
            [&](const std::string& path) {
                return std::find(testCase.executable.begin(), testCase.executable.end(), path) != testCase.executable.end();
            },
        };
        EXPECT_EQ(locator.locate(), testCase.expected) << testCase.name;
    }
    EXPECT_EQ(OllamaInstallationLocator::defaultExecutableURLs(),
              (std::vector<std::string>{"/usr/local/bin/ollama", "/usr/bin/ollama", "/bin/ollama"}));
}

TEST(OllamaInstallationLocator, LiveTestSkipsFilesThatCannotRun) {
    kestu::testing::TemporaryDirectory folder;
    const auto plain = folder / "plain";
    const auto runnable = folder / "runnable";
    std::ofstream(plain) << "#!/bin/sh\n";
    std::ofstream(runnable) << "#!/bin/sh\n";
    chmod(plain.c_str(), 0644);
    chmod(runnable.c_str(), 0755);
    std::filesystem::create_directory(folder / "folder");

    // The live locator finds no application here.
    auto locator = OllamaInstallationLocator::live();
    EXPECT_FALSE(locator.applicationURL());
    // A missing file, a file without execute permission and a directory are all passed over,
    // leaving the runnable script.
    locator.executableURLs = {(folder / "missing").string(), plain.string(), (folder / "folder").string(), runnable.string()};
    EXPECT_EQ(locator.locate(), OllamaInstallation::executable(runnable.string()));
}

TEST(CurlOllamaHealthChecker, HealthyOnlyForAQuickVersionAnswer) {
    auto slow = Reply::json(200, R"({"version":"0.12.6"})");
    // 600 ms is longer than the 0.25-second limit named in the case below, so a correct answer
    // still counts as unhealthy.
    slow.delay = 600ms;
    const struct {
        const char* name;
        Reply reply;
        bool healthy;
    } cases[] = {
        {"version", Reply::json(200, R"({"version":"0.12.6","extra":1})"), true},
        {"no version", Reply::json(200, R"({"other":"x"})"), false},
        {"empty version", Reply::json(200, R"({"version":""})"), false},
        {"version not a string", Reply::json(200, R"({"version":12})"), false},
        {"not JSON", Reply::text(200, "Ollama is running"), false},
        {"error status", Reply::json(500, R"({"version":"0.12.6"})"), false},
        {"slower than 0.25 s", slow, false},
    };
    for (const auto& testCase : cases) {
        FakeHttpServer server;
        server.on("GET", "/api/version", [reply = testCase.reply](const RecordedRequest&) { return reply; });
        CurlOllamaHealthChecker checker(server.baseURL() + "/api/version");
        EXPECT_EQ(checker.isHealthy(), testCase.healthy) << testCase.name;
        // The health probe sends no User-Agent, unlike the provider's requests.
        EXPECT_FALSE(server.requests().at(0).header("User-Agent")) << testCase.name;
    }
    FakeHttpServer closed;
    const std::string url = closed.baseURL() + "/api/version";
    // The URL is taken before closing, so the probe meets a refused connection.
    closed.close();
    EXPECT_FALSE(CurlOllamaHealthChecker(url).isHealthy());
}

TEST(CurlOllamaHealthChecker, LiveRuntimeProbesTheVersionPath) {
    EXPECT_EQ(OllamaServerRuntime::live()->host(), "http://localhost:11434");

    // The version path goes after the server's own path, which a server behind a prefix keeps.
    FakeHttpServer server;
    server.on("GET", "/ollama/api/version", [](const RecordedRequest&) { return Reply::json(200, R"({"version":"1"})"); });
    // With or without a trailing slash, the prefix is kept and the version path is appended after
    // it.
    for (const char* prefix : {"/ollama", "/ollama/"}) {
        EXPECT_NO_THROW(OllamaServerRuntime::live(server.baseURL() + prefix)->ensureRunning()) << prefix;
    }
}

TEST(ContinuousOllamaReadinessSleeper, SleepsAndWakesAtOnceWhenStopped) {
    ContinuousOllamaReadinessSleeper sleeper;
    const auto start = std::chrono::steady_clock::now();
    // The sleep lasts at least the 0.05 seconds asked for.
    sleeper.sleep(0.05, {});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    std::stop_source source;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        source.request_stop();
    });
    const auto cancelledAt = std::chrono::steady_clock::now();
    // A stop requested 50 ms into a 30-second sleep ends it with CancellationError long before it
    // would finish.
    EXPECT_THROW(sleeper.sleep(30, source.get_token()), CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 10s);
    stopper.join();
}

TEST(SystemOllamaServerLauncher, OpensApplicationsAndStartsExecutables) {
    SystemOllamaServerLauncher launcher;
    // With the default openApplication, launching an application throws.
    EXPECT_THROW(launcher.launch(OllamaInstallation::application("/Applications/Ollama.app")), std::runtime_error);

    std::vector<std::string> opened;
    launcher.openApplication = [&](const std::string& path) { opened.push_back(path); };
    // Opening an application returns no owned process, only the recorded path.
    EXPECT_EQ(launcher.launch(OllamaInstallation::application("/Applications/Ollama.app")), nullptr);
    EXPECT_EQ(opened, (std::vector<std::string>{"/Applications/Ollama.app"}));

    // A missing executable fails with a system error instead of returning a process.
    EXPECT_THROW(launcher.launch(OllamaInstallation::executable("/nonexistent/ollama")), std::system_error);
}

TEST(SystemOllamaServerLauncher, TheServerListensWhereKestuTalksToIt) {
    const struct {
        const char* url;
        const char* address;
    } cases[] = {
        {"http://localhost:11434", "localhost:11434"},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
        {"http://[::1]:11434", "[::1]:11434"},
    };
    // The scheme and any trailing slash are dropped, and an IPv6 host keeps its brackets.
    for (const auto& c : cases) EXPECT_EQ(SystemOllamaServerLauncher::listenAddress(c.url), c.address) << c.url;
}

TEST(SystemOllamaServerLauncher, TheServerEndsWithAKestuThatWasKilled) {
    // A program that starts the fake server through the launcher, on a thread that ends at once,
    // and then waits to be killed.
    kestu::testing::TemporaryDirectory folder;
    setenv("KESTU_FAKE_OLLAMA_LOG", (folder / "log").c_str(), 1);
    // The fake server keeps running without listening, so only a kill or termination ends it.
    setenv("KESTU_FAKE_OLLAMA_BEHAVIOUR", "never-listen", 1);
    auto launching = platform::process::ChildProcess::spawn(OLLAMA_LAUNCHING_HELPER_PATH,
                                                            {FAKE_OLLAMA_PATH, (folder / "server.pid").string()});
    // The helper renames its finished pid file into place, so a non-empty file holds a whole pid.
    ASSERT_TRUE(eventually([&] { return !contents(folder / "server.pid").empty(); }));
    const pid_t server = std::stoi(contents(folder / "server.pid"));
    const auto ended = [&] { return contents(folder / "log").find("terminated") != std::string::npos; };
    // The launching thread has already ended by now; the server must still be running.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ended()) << "the server ended with the thread that started it";

    ::kill(launching->pid(), SIGKILL);
    EXPECT_TRUE(eventually(ended)) << "the server outlived the program that started it";
    // Cleans up a server that survived the kill.
    if (!ended()) ::kill(server, SIGKILL);
}

// The runtime against the fake `ollama` executable, launched for real.
class RuntimeWithFakeExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake executable reads these variables when it starts, so they are set before any
        // launch.
        setenv("KESTU_FAKE_OLLAMA_PORT_FILE", (folder_ / "port").c_str(), 1);
        setenv("KESTU_FAKE_OLLAMA_LOG", (folder_ / "log").c_str(), 1);
        // What a user's environment may say; the server Kestu starts must not listen there.
        setenv("OLLAMA_HOST", "0.0.0.0:11434", 1);
    }

    std::unique_ptr<OllamaServerRuntime> runtime(const std::string& behaviour, double startupTimeout = 10) {
        setenv("KESTU_FAKE_OLLAMA_BEHAVIOUR", behaviour.c_str(), 1);
        auto launcher = std::make_shared<SystemOllamaServerLauncher>();
        // Wraps the default startProcess to keep the process and its pid for the checks that
        // follow.
        launcher->startProcess = [this, start = launcher->startProcess](const std::string& path) {
            auto process = start(path);
            pid_ = static_cast<PosixOllamaOwnedProcess&>(*process).pid();
            process_ = process;
            return process;
        };
        OllamaInstallationLocator locator = OllamaInstallationLocator::live();
        // The missing path comes first so the locator has to fall through to the fake executable.
        locator.executableURLs = {(folder_ / "missing").string(), FAKE_OLLAMA_PATH};
        return std::make_unique<OllamaServerRuntime>(
            defaultLocalServerURL(),
            OllamaServerRuntime::Collaborators{std::make_shared<PortFileHealthChecker>(folder_ / "port"), locator, launcher,
                                               std::make_shared<ContinuousOllamaReadinessSleeper>(), startupTimeout, 0.05, {}});
    }

    std::string log() const { return contents(folder_ / "log"); }

    kestu::testing::TemporaryDirectory folder_;
    std::shared_ptr<OllamaOwnedProcess> process_;
    int pid_ = 0;
};

TEST_F(RuntimeWithFakeExecutable, StartsServeWaitsUntilReadyAndStopsIt) {
    auto subject = runtime("ready-after:300");
    subject->ensureRunning();
    EXPECT_TRUE(subject->ownsServerProcess());
    // The server is started with serve and told to listen on localhost:11434, not on the
    // OLLAMA_HOST set in SetUp.
    EXPECT_NE(log().find("args serve\nhost localhost:11434\n"), std::string::npos) << log();
    // The server's standard output goes to /dev/null, read through /proc for the captured pid.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/fd/1"), "/dev/null");

    subject->ensureRunning();  // already answering: nothing new
    // find equals rfind only when "args serve" appears once, so the second call launched nothing.
    EXPECT_EQ(log().find("args serve"), log().rfind("args serve"));

    subject->stopOwnedServer();
    // Stopping the owned server terminates the process, and the fake logs that it was terminated.
    EXPECT_TRUE(eventually([&] { return !process_->isRunning(); }));
    EXPECT_NE(log().find("terminated"), std::string::npos);
}

TEST_F(RuntimeWithFakeExecutable, ServerThatExitsAtOnceFailsToLaunch) {
    auto subject = runtime("exit:1");
    // A process that exits at once is a failed launch, and the runtime keeps no ownership of it.
    EXPECT_EQ(failureOf<OllamaServerRuntimeError>([&] { subject->ensureRunning(); }),
              OllamaServerRuntimeError(OllamaServerRuntimeError::Kind::launchFailed));
    EXPECT_FALSE(subject->ownsServerProcess());
}

TEST_F(RuntimeWithFakeExecutable, ServerThatNeverListensTimesOutAndIsTerminated) {
    // A 0.5-second startup limit against a server that never listens ends in startupTimedOut, and
    // the started process is terminated.
    auto subject = runtime("never-listen", 0.5);
    EXPECT_EQ(failureOf<OllamaServerRuntimeError>([&] { subject->ensureRunning(); }),
              OllamaServerRuntimeError(OllamaServerRuntimeError::Kind::startupTimedOut));
    EXPECT_FALSE(subject->ownsServerProcess());
    EXPECT_TRUE(eventually([&] { return !process_->isRunning(); }));
    EXPECT_NE(log().find("terminated"), std::string::npos);
}
