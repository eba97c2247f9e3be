/*
 * Tests the start-up of a local Ollama server, driving OllamaServerRuntime::ensureRunning through
 * fakes for the health probe, the process, the launcher and the sleeper. The sleeper moves a
 * shared FakeClock, so the 15 s deadline and the 0.25 s polling interval pass in no real time.
 * FakeLauncher can block inside launch until release() is called. That lets several threads pile
 * up on one start-up, and startupWaiters() shows when they have all arrived. Each test builds a
 * Fixture in which, by default, the application is absent, the executable exists and a launched
 * server answers at once.
 */
#include "kestu/AI/OllamaServerRuntime.h"

#include "AITestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace kestu;
using namespace std::chrono_literals;
using Kind = OllamaServerRuntimeError::Kind;
using kestu::testing::eventually;
using kestu::testing::failureOf;

namespace {

// Stands in for the health probe. A test can set `answer` to script a sequence of replies, and
// otherwise the `healthy` flag decides.
class FakeHealth : public OllamaServerHealthChecking {
public:
    bool isHealthy() override {
        // Counted before replying, so `probes` includes the probes that fail.
        ++probes;
        return answer ? answer() : healthy.load();
    }
    std::atomic<bool> healthy = false;
    std::function<bool()> answer;
    std::atomic<int> probes = 0;
};

// Its terminate marks the process as stopped, so a second stop that terminated again would show up
// in `terminations`.
class FakeProcess : public OllamaOwnedProcess {
public:
    bool isRunning() override { return running; }
    void terminate() override {
        ++terminations;
        running = false;
    }
    std::atomic<bool> running = true;
    std::atomic<int> terminations = 0;
};

class FakeLauncher : public OllamaServerLaunching {
public:
    // Records the installation and then, while `hold` is set, blocks until release(). Only after
    // that does it run onLaunch, throw if `fails` is set, and return nullptr for the application
    // kind or a new FakeProcess otherwise.
    std::shared_ptr<OllamaOwnedProcess> launch(const OllamaInstallation& installation) override {
        {
            std::unique_lock lock(mutex);
            launched.push_back(installation);
            // The predicate form copes both with spurious wake-ups and with a release() that comes
            // before the wait.
            released.wait(lock, [&] { return !hold; });
        }
        if (onLaunch) onLaunch();
        if (fails) throw std::runtime_error("Permission denied");
        // Returning no process for the application is what leaves the runtime without an owned
        // server in ApplicationIsOpenedButNeverOwned.
        if (installation.kind == OllamaInstallation::Kind::application) return nullptr;
        process = std::make_shared<FakeProcess>();
        process->running = !exitsAtOnce;
        return process;
    }
    // Clears `hold` under the mutex but notifies after unlocking, so the woken launchers do not
    // contend for a lock that is still held.
    void release() {
        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        released.notify_all();
    }
    size_t launches() {
        // The lock is needed because `launched` is appended to by launch on the callers' threads.
        std::lock_guard lock(mutex);
        return launched.size();
    }

    std::mutex mutex;
    std::condition_variable released;
    bool hold = false;
    bool fails = false;
    bool exitsAtOnce = false;
    std::function<void()> onLaunch;
    std::vector<OllamaInstallation> launched;
    // The most recently created process, which tests inspect for terminations and running state.
    std::shared_ptr<FakeProcess> process;
};

// A clock that only the sleeper moves: waits cost no real time.
struct FakeClock {
    std::mutex mutex;
    // Tests compare differences between readings and never rely on this absolute value.
    double now = 1000;
    std::vector<double> sleeps;
    double read() {
        std::lock_guard lock(mutex);
        return now;
    }
};

class FakeSleeper : public OllamaReadinessSleeping {
public:
    explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
    // A stop that is already requested fails before the hook runs. If onSleep throws, the clock
    // neither records the sleep nor advances.
    void sleep(double seconds, std::stop_token stop) override {
        if (stop.stop_requested()) throw CancellationError();
        if (onSleep) onSleep(stop);
        std::lock_guard lock(clock_.mutex);
        clock_.sleeps.push_back(seconds);
        clock_.now += seconds;
    }
    std::function<void(std::stop_token)> onSleep;

private:
    FakeClock& clock_;
};

// Wires the runtime with shared fakes. The host defaults to the default local server URL, and a
// test can pass another one.
struct Fixture {
    FakeClock clock;
    std::shared_ptr<FakeHealth> health = std::make_shared<FakeHealth>();
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
    std::atomic<int> lookups = 0;
    bool applicationInstalled = false;
    bool executableInstalled = true;
    std::unique_ptr<OllamaServerRuntime> runtime;

    explicit Fixture(std::string host = defaultLocalServerURL()) {
        // The locator first asks a counted application lookup, then tries the listed executable
        // path, checking whether it exists with the predicate. `lookups` lets tests confirm that
        // discovery was skipped.
        OllamaInstallationLocator locator{
            [this]() -> std::optional<std::string> {
                ++lookups;
                return applicationInstalled ? std::optional<std::string>("/Applications/Ollama.app") : std::nullopt;
            },
            {"/usr/local/bin/ollama"},
            [this](const std::string&) { return executableInstalled; },
        };
        runtime = std::make_unique<OllamaServerRuntime>(
            host, OllamaServerRuntime::Collaborators{health, locator, launcher, sleeper, 15, 0.25,
                                                     [this] { return clock.read(); }});
        // Set after construction, so a test that wants a server that never answers simply replaces
        // it with nullptr.
        launcher->onLaunch = [this] { health->healthy = true; };  // the server answers once started
    }
};

}  // namespace

TEST(OllamaServerRuntime, ServerThatAnswersNeedsNothingElse) {
    Fixture fixture;
    fixture.health->healthy = true;
    // A single successful probe returns at once, with no discovery and no launch.
    fixture.runtime->ensureRunning();
    EXPECT_EQ(fixture.health->probes, 1);
    EXPECT_EQ(fixture.lookups, 0);
    EXPECT_EQ(fixture.launcher->launches(), 0u);
    EXPECT_FALSE(fixture.runtime->isStarting());
}

TEST(OllamaServerRuntime, StartsTheExecutableAndOwnsItsProcess) {
    Fixture fixture;
    fixture.runtime->ensureRunning();
    ASSERT_EQ(fixture.launcher->launches(), 1u);
    EXPECT_EQ(fixture.launcher->launched[0], OllamaInstallation::executable("/usr/local/bin/ollama"));
    EXPECT_TRUE(fixture.runtime->ownsServerProcess());
    EXPECT_FALSE(fixture.runtime->isStarting());

    fixture.runtime->stopOwnedServer();
    // The process was terminated once and ownership dropped, so the repeat call finds nothing to
    // stop.
    fixture.runtime->stopOwnedServer();  // the second does nothing
    EXPECT_EQ(fixture.launcher->process->terminations, 1);
    EXPECT_FALSE(fixture.runtime->ownsServerProcess());
}

TEST(OllamaServerRuntime, ConcurrentCallersShareOneStartup) {
    Fixture fixture;
    // Holding the launch keeps the start-up open until all three callers have joined it.
    fixture.launcher->hold = true;
    std::vector<std::thread> callers;
    std::atomic<int> succeeded = 0;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            fixture.runtime->ensureRunning();
            ++succeeded;
        });
    }
    ASSERT_TRUE(eventually([&] { return fixture.runtime->startupWaiters() == 3; }));
    fixture.launcher->release();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(succeeded, 3);
    // A single lookup and a single launch show that the callers shared one discovery and one
    // launch.
    EXPECT_EQ(fixture.lookups, 1);
    EXPECT_EQ(fixture.launcher->launches(), 1u);
    EXPECT_FALSE(fixture.runtime->isStarting());
}

TEST(OllamaServerRuntime, AllJoinedCallersReceiveTheSameFailure) {
    Fixture fixture;
    fixture.launcher->hold = true;
    // The launch throws only after release(), so both callers are already waiting when it fails.
    fixture.launcher->fails = true;
    std::vector<std::thread> callers;
    std::atomic<int> launchFailures = 0;
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&] {
            if (failureOf<OllamaServerRuntimeError>([&] { fixture.runtime->ensureRunning(); }) == OllamaServerRuntimeError(Kind::launchFailed)) ++launchFailures;
        });
    }
    ASSERT_TRUE(eventually([&] { return fixture.runtime->startupWaiters() == 2; }));
    fixture.launcher->release();
    for (auto& caller : callers) caller.join();
    // Each joined caller gets launchFailed rather than starting its own attempt, since there is
    // still only one launch.
    EXPECT_EQ(launchFailures, 2);
    EXPECT_EQ(fixture.launcher->launches(), 1u);
    EXPECT_FALSE(fixture.runtime->isStarting());
}

// Only localhost:11434 over http counts, with scheme and host in any case and at most a trailing
// slash. Any path, query or fragment (even an empty one), another port, no port, an IP address,
// https or a missing scheme makes the server remote.
TEST(OllamaServerRuntime, OnlyTheDefaultLocalServerCounts) {
    const struct {
        const char* url;
        bool isDefault;
    } cases[] = {
        {"http://localhost:11434", true},
        {"http://localhost:11434/", true},
        {"HTTP://LocalHost:11434", true},
        {"http://localhost:11434/api", false},
        {"http://localhost:11434/?", false},
        {"http://localhost:11434/?a=1", false},
        {"http://localhost:11434/#", false},
        {"http://localhost:11435", false},
        {"http://localhost", false},
        {"http://127.0.0.1:11434", false},
        {"https://localhost:11434", false},
        {"localhost:11434", false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(OllamaServerRuntime::isDefaultLocalServer(testCase.url), testCase.isDefault) << testCase.url;
        if (testCase.isDefault) continue;
        // A remote host is never started: it fails with remoteServerUnavailable before any lookup
        // or launch.
        Fixture fixture(testCase.url);
        EXPECT_EQ(failureOf<OllamaServerRuntimeError>([&] { fixture.runtime->ensureRunning(); }), OllamaServerRuntimeError(Kind::remoteServerUnavailable)) << testCase.url;
        EXPECT_EQ(fixture.lookups, 0);
        EXPECT_EQ(fixture.launcher->launches(), 0u);
    }
}

TEST(OllamaServerRuntime, NothingInstalled) {
    Fixture fixture;
    // With no application and the only candidate path missing, there is nothing to launch.
    fixture.executableInstalled = false;
    EXPECT_EQ(failureOf<OllamaServerRuntimeError>([&] { fixture.runtime->ensureRunning(); }), OllamaServerRuntimeError(Kind::notInstalled));
    EXPECT_EQ(fixture.launcher->launches(), 0u);
}

TEST(OllamaServerRuntime, ApplicationIsOpenedButNeverOwned) {
    Fixture fixture;
    fixture.applicationInstalled = true;
    // The application is preferred when present, but the launcher returns no process, so the
    // runtime owns nothing.
    fixture.runtime->ensureRunning();
    ASSERT_EQ(fixture.launcher->launches(), 1u);
    EXPECT_EQ(fixture.launcher->launched[0].kind, OllamaInstallation::Kind::application);
    EXPECT_FALSE(fixture.runtime->ownsServerProcess());
    // Must be harmless with no owned process.
    fixture.runtime->stopOwnedServer();
}

TEST(OllamaServerRuntime, LaunchFailures) {
    {
        Fixture fixture;
        fixture.launcher->fails = true;
        EXPECT_EQ(failureOf<OllamaServerRuntimeError>([&] { fixture.runtime->ensureRunning(); }), OllamaServerRuntimeError(Kind::launchFailed));
        EXPECT_FALSE(fixture.runtime->ownsServerProcess());
    }
    {
        Fixture fixture;
        // The process has already stopped and never answers, so the wait ends early with
        // launchFailed rather than running on to the deadline.
        fixture.launcher->exitsAtOnce = true;
        fixture.launcher->onLaunch = nullptr;  // never answers
        EXPECT_EQ(failureOf<OllamaServerRuntimeError>([&] { fixture.runtime->ensureRunning(); }), OllamaServerRuntimeError(Kind::launchFailed));
        EXPECT_FALSE(fixture.runtime->ownsServerProcess());
        // Only three probes are made because the readiness loop stops as soon as the process
        // reports that it is no longer running.
        EXPECT_EQ(fixture.health->probes, 3);  // caller, start-up, one readiness probe
    }
}

TEST(OllamaServerRuntime, ServerThatNeverAnswersTimesOutAndIsStopped) {
    Fixture fixture;
    fixture.launcher->onLaunch = nullptr;
    const double start = fixture.clock.read();
    EXPECT_EQ(failureOf<OllamaServerRuntimeError>([&] { fixture.runtime->ensureRunning(); }), OllamaServerRuntimeError(Kind::startupTimedOut));
    // A server that never answers within the deadline is terminated once and no longer owned.
    EXPECT_EQ(fixture.launcher->process->terminations, 1);
    EXPECT_FALSE(fixture.runtime->ownsServerProcess());
    EXPECT_DOUBLE_EQ(fixture.clock.read() - start, 15);  // the last sleep ends at the deadline
    EXPECT_EQ(fixture.clock.sleeps.size(), 60u);         // a probe every 0.25 s
    for (double sleep : fixture.clock.sleeps) EXPECT_DOUBLE_EQ(sleep, 0.25);

    // The next call starts afresh.
    fixture.launcher->onLaunch = [&] { fixture.health->healthy = true; };
    // A failed start-up leaves nothing cached, so this call launches a second time.
    fixture.runtime->ensureRunning();
    EXPECT_EQ(fixture.launcher->launches(), 2u);
}

TEST(OllamaServerRuntime, SlowProbesAreFollowedWithoutSleeping) {
    Fixture fixture;
    fixture.launcher->onLaunch = nullptr;
    fixture.health->answer = [&] {
        std::lock_guard lock(fixture.clock.mutex);
        // Each probe takes 0.3 s, longer than the 0.25 s interval. The runtime therefore probes
        // again at once instead of sleeping and still stops at the deadline.
        fixture.clock.now += 0.3;  // every probe takes longer than the polling interval
        return false;
    };
    EXPECT_EQ(failureOf<OllamaServerRuntimeError>([&] { fixture.runtime->ensureRunning(); }), OllamaServerRuntimeError(Kind::startupTimedOut));
    EXPECT_TRUE(fixture.clock.sleeps.empty());
}

TEST(OllamaServerRuntime, RunningOwnedProcessIsReusedWithoutASecondLaunch) {
    Fixture fixture;
    fixture.runtime->ensureRunning();
    fixture.health->healthy = false;  // the server stops answering, its process still runs
    int probesUntilReady = 3;
    // The answers run 2, 1, 0 giving false, then -1 giving true, so the fourth probe succeeds. The
    // still-running owned process is awaited, not launched again.
    fixture.health->answer = [&] { return --probesUntilReady < 0; };
    fixture.runtime->ensureRunning();
    EXPECT_EQ(fixture.launcher->launches(), 1u);
    EXPECT_TRUE(fixture.runtime->ownsServerProcess());

    // Once that process has gone, the next start-up launches again.
    fixture.launcher->process->running = false;
    fixture.health->answer = nullptr;
    fixture.health->healthy = false;
    // With the owned process gone, the runtime launches again, and onLaunch makes that launch
    // healthy.
    fixture.runtime->ensureRunning();
    EXPECT_EQ(fixture.launcher->launches(), 2u);
}

TEST(OllamaServerRuntime, CallerThatGivesUpLeavesTheStartupToTheOthers) {
    Fixture fixture;
    fixture.launcher->hold = true;
    std::stop_source impatient;
    std::atomic<bool> cancelled = false;
    std::thread giver([&] {
        try {
            // Its stop token ends only this caller's wait, with CancellationError.
            fixture.runtime->ensureRunning(impatient.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    std::thread waiter([&] { fixture.runtime->ensureRunning(); });
    ASSERT_TRUE(eventually([&] { return fixture.runtime->startupWaiters() == 2; }));
    impatient.request_stop();
    giver.join();
    EXPECT_TRUE(cancelled);
    // The start-up continues for the remaining waiter and still completes with one launch.
    EXPECT_TRUE(fixture.runtime->isStarting());
    fixture.launcher->release();
    waiter.join();
    EXPECT_EQ(fixture.launcher->launches(), 1u);
    EXPECT_TRUE(fixture.runtime->ownsServerProcess());
}

TEST(OllamaServerRuntime, DestroyingTheRuntimeEndsAStartupUnderWay) {
    Fixture fixture;
    fixture.launcher->onLaunch = nullptr;
    std::atomic<bool> sleeping = false;
    // The hook blocks the readiness sleep until its stop token is requested, then throws. The test
    // expects that destroying the runtime ends such a sleep.
    fixture.sleeper->onSleep = [&](std::stop_token stop) {
        sleeping = true;
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // The predicate is never true, so only a stop request ends this wait.
        never.wait(lock, stop, [] { return false; });
        throw CancellationError();
    };
    std::stop_source gaveUp;
    std::thread caller([&] {
        try {
            fixture.runtime->ensureRunning(gaveUp.get_token());
        } catch (const CancellationError&) {
        }
    });
    ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
    // Cancelling the caller does not end the start-up, whose sleep is still blocked when the
    // runtime is reset.
    gaveUp.request_stop();
    caller.join();
    fixture.runtime.reset();  // must not hang
    EXPECT_TRUE(fixture.launcher->process->running);  // left running, as the runtime recorded it
}

TEST(OllamaServerRuntimeError, Descriptions) {
    // Each error kind has a fixed message shown through what().
    EXPECT_STREQ(OllamaServerRuntimeError(Kind::notInstalled).what(), "Ollama is not installed. Install Ollama, then try again");
    EXPECT_STREQ(OllamaServerRuntimeError(Kind::launchFailed).what(),
                 "Kestu found Ollama but could not start it. Try opening Ollama manually");
    EXPECT_STREQ(OllamaServerRuntimeError(Kind::startupTimedOut).what(),
                 "Ollama did not become ready in time. Try opening Ollama manually");
    EXPECT_STREQ(OllamaServerRuntimeError(Kind::remoteServerUnavailable).what(), "The configured Ollama server is unavailable");
}
