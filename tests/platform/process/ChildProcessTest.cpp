/*
 * Tests ChildProcess by spawning the program at FAKE_OLLAMA_PATH and checking the log it writes,
 * its /proc entries and the exit status returned. Together these show how the child starts, which
 * arguments and environment it receives, and how it is terminated and reaped. The fixture sets the
 * log path and behaviour through environment variables that the child inherits, so a setenv inside
 * a test changes what the next spawn does. The child runs alongside the test, so each check polls
 * with eventually.
 */
#include "platform/process/ChildProcess.h"

#include "support/Eventually.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;
using kestu::testing::eventually;
using platform::process::ChildProcess;

namespace {

class ChildProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // Every test reads the child's log from this per-test folder, so tests cannot see each
        // other's output.
        setenv("KESTU_FAKE_OLLAMA_LOG", (folder_ / "log").c_str(), 1);
        // This is the default behaviour for each test; tests that need the child to exit by itself
        // overwrite it before spawning.
        setenv("KESTU_FAKE_OLLAMA_BEHAVIOUR", "never-listen", 1);
    }

    // Reads the whole log on each call, so polling with eventually sees text the child appended
    // since the last read.
    std::string log() const {
        std::ifstream file(folder_ / "log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    kestu::testing::TemporaryDirectory folder_;
};

}  // namespace

TEST_F(ChildProcessTest, RunsWithoutAShellWithOutputDiscardedUntilTerminated) {
    auto child = ChildProcess::spawn(FAKE_OLLAMA_PATH, {"serve"});
    ASSERT_TRUE(eventually([&] { return log().find("args serve") != std::string::npos; }));
    EXPECT_TRUE(child->isRunning());
    // The /proc/<pid>/fd/1 and fd/2 symlinks name the child's stdout and stderr, so reading them
    // shows where its output goes.
    const auto fd = "/proc/" + std::to_string(child->pid()) + "/fd/";
    EXPECT_EQ(std::filesystem::read_symlink(fd + "1"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(fd + "2"), "/dev/null");

    child->terminate();
    EXPECT_TRUE(eventually([&] { return !child->isRunning(); }));
    EXPECT_NE(log().find("terminated"), std::string::npos);
    // WIFEXITED is true only for a normal exit, so the child handled the termination itself and
    // was not killed by the signal.
    ASSERT_TRUE(child->exitStatus());
    EXPECT_TRUE(WIFEXITED(*child->exitStatus()));
    // A second terminate on a reaped child must not throw or signal anything.
    child->terminate();  // already gone: nothing happens
    EXPECT_FALSE(child->isRunning());
}

TEST_F(ChildProcessTest, ArgumentsReachTheChildUnchanged) {
    setenv("KESTU_FAKE_OLLAMA_BEHAVIOUR", "exit:0", 1);
    // A shell would act on ';' and expand $HOME; the log must show both verbatim, joined by
    // spaces.
    auto child = ChildProcess::spawn(FAKE_OLLAMA_PATH, {"serve; touch /tmp/x", "$HOME"});
    EXPECT_TRUE(eventually([&] { return !child->isRunning(); }));
    EXPECT_NE(log().find("args serve; touch /tmp/x $HOME"), std::string::npos);
}

TEST_F(ChildProcessTest, ChildThatExitsIsReapedAndNeverRunsAgain) {
    setenv("KESTU_FAKE_OLLAMA_BEHAVIOUR", "exit:3", 1);
    auto child = ChildProcess::spawn(FAKE_OLLAMA_PATH, {"serve"});
    EXPECT_TRUE(eventually([&] { return !child->isRunning(); }));
    ASSERT_TRUE(child->exitStatus());
    EXPECT_EQ(WEXITSTATUS(*child->exitStatus()), 3);
    // Reaped: no zombie is left under this pid.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
    EXPECT_FALSE(child->isRunning());
}

TEST_F(ChildProcessTest, ChildWhoseHandleIsDroppedIsReapedWhenItEnds) {
    // Terminated just before its handle goes, or ended by someone else afterwards: either way no
    // zombie stays behind under its pid.
    for (const bool terminateFirst : {true, false}) {
        auto child = ChildProcess::spawn(FAKE_OLLAMA_PATH, {"serve"});
        // The pid is read before reset, since the handle is gone afterwards.
        const pid_t pid = child->pid();
        const auto entry = "/proc/" + std::to_string(pid);
        if (terminateFirst) child->terminate();
        // Dropping the handle of a child that may still be running: the loop checks that it is
        // reaped in both orders.
        child.reset();
        if (!terminateFirst) {
            EXPECT_TRUE(std::filesystem::exists(entry));  // still running
            ::kill(pid, SIGTERM);
        }
        // A zombie keeps its /proc entry, so the entry disappears only once the child is reaped.
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(entry); })) << "terminateFirst " << terminateFirst;
    }
}

TEST_F(ChildProcessTest, FailsWithTheSystemsErrorWhenItCannotStart) {
    const auto missing = folder_ / "missing";
    const auto notExecutable = folder_ / "plain";
    // The file exists with a shebang but no execute bit, so starting it must fail with EACCES,
    // while the missing path gives ENOENT.
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    chmod(notExecutable.c_str(), 0644);

    const struct {
        std::filesystem::path path;
        int error;
    } cases[] = {{missing, ENOENT}, {notExecutable, EACCES}};
    for (const auto& testCase : cases) {
        try {
            ChildProcess::spawn(testCase.path, {"serve"});
            ADD_FAILURE() << testCase.path << " started";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), testCase.error) << testCase.path;
        }
    }
}

TEST_F(ChildProcessTest, EnvironmentVariablesCanBeSetForTheChild) {
    // The parent's own value differs, so the log shows the option reaching the child without
    // changing this process.
    setenv("OLLAMA_HOST", "0.0.0.0:11434", 1);
    auto child = ChildProcess::spawn(FAKE_OLLAMA_PATH, {"serve"},
                                     {.environment = {{"OLLAMA_HOST", "localhost:11434"}}});
    ASSERT_TRUE(eventually([&] { return log().find("host ") != std::string::npos; }));
    EXPECT_NE(log().find("host localhost:11434\n"), std::string::npos) << log();
    EXPECT_STREQ(std::getenv("OLLAMA_HOST"), "0.0.0.0:11434") << "this process keeps its own";
    child->terminate();
    EXPECT_TRUE(eventually([&] { return !child->isRunning(); }));
    // Unset so that later tests spawn children without this variable.
    unsetenv("OLLAMA_HOST");
}

TEST_F(ChildProcessTest, AChildThatEndsWithItsParentOutlivesTheThreadThatStartedIt) {
    // The kernel's parent-death signal follows the starting thread; a start-up thread that ends
    // must not take the server with it.
    std::unique_ptr<ChildProcess> child;
    std::thread([&] { child = ChildProcess::spawn(FAKE_OLLAMA_PATH, {"serve"}, {.endWithParent = true}); }).join();
    ASSERT_TRUE(eventually([&] { return log().find("args serve") != std::string::npos; }));
    // This gives a parent-death signal tied to the ended thread time to arrive before the child is
    // checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(child->isRunning());
    EXPECT_EQ(log().find("terminated"), std::string::npos);
    const auto fd = "/proc/" + std::to_string(child->pid()) + "/fd/";
    EXPECT_EQ(std::filesystem::read_symlink(fd + "1"), "/dev/null");

    child->terminate();
    EXPECT_TRUE(eventually([&] { return !child->isRunning(); }));
    EXPECT_NE(log().find("terminated"), std::string::npos);

    // A program that cannot start is reported as posix_spawn reports it.
    try {
        // A failed start must also throw std::system_error with the errno code when endWithParent
        // is set.
        ChildProcess::spawn((folder_ / "missing").string(), {"serve"}, {.endWithParent = true});
        ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}
