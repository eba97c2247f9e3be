// The Kestu program itself, run as a child process on a private X server: the fatal start, one
// instance per user, and quitting on a signal.
#include "support/TemporaryDirectory.h"
#include "support/X11TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using kestu::testing::TemporaryDirectory;
using kestu::testing::X11TestServer;
using namespace std::chrono_literals;

namespace {

struct Program {
    pid_t pid = -1;
    int errorPipe = -1;

    // Starts Kestu with its folders in `home` (data, config, runtime).
    static Program start(const std::filesystem::path& home, std::optional<std::filesystem::path> dataHome = {}) {
        X11TestServer::shared();
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        Program program;
        program.pid = ::fork();
        if (program.pid == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::setenv("XDG_DATA_HOME", (dataHome ? *dataHome : home / "data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
            ::setenv("PULSE_SERVER", "unix:/nonexistent", 1);
            ::unsetenv("QT_QPA_PLATFORM");  // the program picks xcb itself
            ::execl(KESTU_PROGRAM, KESTU_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        program.errorPipe = fds[0];
        return program;
    }

    // The exit status once it has ended within `limit`; none when it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::string errors() {
        std::string text;
        char buffer[512];
        ssize_t count;
        while ((count = ::read(errorPipe, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(count));
        return text;
    }

    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (errorPipe >= 0) ::close(errorPipe);
    }
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TEST(KestuProgram, ADatabaseThatCannotBeOpenedStopsTheStartWithItsMessage) {
    TemporaryDirectory home;
    {
        std::ofstream blocker(home / "not-a-folder");
    }
    Program program = Program::start(home.path(), home / "not-a-folder");
    const auto status = program.waitForExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(program.errors().rfind("Kestu could not open its database: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(home / "config" / "Kestu")) << "nothing else was built";
}

TEST(KestuProgram, ASecondLaunchLeavesTheFirstRunningAndSignalsQuitIt) {
    TemporaryDirectory home;
    Program first = Program::start(home.path());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(home / "runtime" / "kestu" / "instance"); }, 20s));
    EXPECT_EQ(std::filesystem::status(home / "runtime" / "kestu").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(home / "data" / "Kestu" / "kestu.sqlite"));

    Program second = Program::start(home.path());
    const auto secondStatus = second.waitForExit(20s);
    ASSERT_TRUE(secondStatus);
    EXPECT_EQ(*secondStatus, 0);
    EXPECT_FALSE(first.waitForExit(200ms)) << "the first keeps running";

    // Nothing records: SIGTERM quits at once; a second SIGTERM meanwhile changes nothing.
    ::kill(first.pid, SIGTERM);
    ::kill(first.pid, SIGTERM);
    const auto firstStatus = first.waitForExit(5s);
    ASSERT_TRUE(firstStatus);
    EXPECT_EQ(*firstStatus, 0);
}
