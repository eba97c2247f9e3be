// The Kestu program itself, run as a child process on a private X server: the fatal start, one
// instance per user, and quitting on a signal.
#include "KestuProgram.h"
#include "support/TemporaryDirectory.h"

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
using kestu::testing::KestuProgram;
using kestu::testing::waitFor;
using namespace std::chrono_literals;


TEST(KestuProgram, ADatabaseThatCannotBeOpenedStopsTheStartWithItsMessage) {
    TemporaryDirectory home;
    {
        std::ofstream blocker(home / "not-a-folder");
    }
    KestuProgram program = KestuProgram::start(home.path(), home / "not-a-folder");
    const auto status = program.waitForExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(program.errors().rfind("Kestu could not open its database: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(home / "config" / "Kestu")) << "nothing else was built";
}

TEST(KestuProgram, ASecondLaunchLeavesTheFirstRunningAndSignalsQuitIt) {
    TemporaryDirectory home;
    KestuProgram first = KestuProgram::start(home.path());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(home / "runtime" / "kestu" / "instance"); }, 20s));
    EXPECT_EQ(std::filesystem::status(home / "runtime" / "kestu").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The instance is claimed before the database opens.
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(home / "data" / "Kestu" / "kestu.sqlite"); }, 20s));

    KestuProgram second = KestuProgram::start(home.path());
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
