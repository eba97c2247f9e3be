// The Kestu program itself, run as a child process on a private X server: the fatal start, one
// instance per user, and quitting on a signal.
#include "KestuProgram.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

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


namespace {

// The whole screen, after the windows have had time to draw ($KESTU_SCREENSHOT_DIR, else
// <build>/screens/app).
void screenshot(const std::string& name) {
    kestu::testing::X11TestServer::shared();
    static int argc = 1;
    static char program[] = "kestu_program_tests";
    static char* argv[] = {program, nullptr};
    static QGuiApplication* application = new QGuiApplication(argc, argv);
    (void)application;
    const char* configured = std::getenv("KESTU_SCREENSHOT_DIR");
    const std::filesystem::path folder = configured && *configured ? std::filesystem::path(configured)
                                                                   : std::filesystem::path(KESTU_BINARY_DIR) / "screens" / "app";
    std::filesystem::create_directories(folder);
    std::this_thread::sleep_for(1500ms);
    QGuiApplication::processEvents();
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString((folder / (name + ".png")).string()));
}

// A start that cannot go on shows its text in a window, which ends the program when closed.
void expectStartupFailureWindow(KestuProgram& program, const std::string& picture) {
    std::vector<std::string> windows;
    ASSERT_TRUE(waitFor([&] { return !(windows = kestu::testing::windowsOf(program.pid, "Kestu")).empty(); }, 20s))
        << program.errors();
    EXPECT_FALSE(program.waitForExit(0ms)) << "the program waits for the window to be closed";
    screenshot(picture);
    kestu::testing::X11TestServer::shared().run("xdotool windowactivate --sync " + windows.front() + " key Return");
    const auto status = program.waitForExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
}

}  // namespace

TEST(KestuProgram, ADatabaseThatCannotBeOpenedStopsTheStartWithItsMessage) {
    TemporaryDirectory home;
    {
        std::ofstream blocker(home / "not-a-folder");
    }
    KestuProgram program = KestuProgram::start(home.path(), home / "not-a-folder");
    expectStartupFailureWindow(program, "app-startup-database-failure");
    EXPECT_EQ(program.errors().rfind("Kestu could not open its database: ", 0), 0u) << program.errors();
    EXPECT_FALSE(std::filesystem::exists(home / "config" / "Kestu")) << "nothing else was built";
}

TEST(KestuProgram, AnInstanceFolderThatCannotBeUsedIsNamedWithTheReason) {
    TemporaryDirectory home;
    std::filesystem::create_directories(home / "runtime");
    {
        std::ofstream blocker(home / "runtime" / "kestu");
    }
    KestuProgram program = KestuProgram::start(home.path());
    expectStartupFailureWindow(program, "app-startup-instance-failure");
    const std::string expected = "Kestu could not reach its running instance in " +
                                 (home / "runtime" / "kestu").string() +
                                 ": it is not a folder; remove it and start Kestu again\n";
    EXPECT_EQ(program.errors().rfind(expected, 0), 0u) << program.errors();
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
