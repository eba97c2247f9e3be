// The Kestu program itself, run as a child process on a private X server: the fatal start, one
// instance per user, quitting on a signal, and the library window's size and menus.
#include "KestuProgram.h"
#include "support/TemporaryDirectory.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
using kestu::testing::windowSize;
using kestu::testing::windowsOf;
using kestu::testing::x11Output;
using namespace std::chrono_literals;

namespace {

// The program's first library window, once shown; "" when none came.
std::string libraryWindowOf(const KestuProgram& program) {
    std::vector<std::string> windows;
    waitFor([&] { return !(windows = windowsOf(program.pid, "Kestu")).empty(); }, 60s);
    return windows.empty() ? std::string() : windows[0];
}

// SIGTERM ends the program at once, with status 0, when nothing records.
void quitsOnSignal(KestuProgram& program) {
    ::kill(program.pid, SIGTERM);
    const auto status = program.waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}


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

// A library an earlier version left readable by every local user (folders 755, files 644, as the
// usual umask makes them) is its owner's alone after a start, and the log says what changed.
TEST(KestuProgram, AnOlderLibraryReadableByOthersIsMadePrivateAtStart) {
    TemporaryDirectory home;
    const std::filesystem::path meeting = "data/Kestu/Meetings/4A1C53B2-7E33-4C2B-9C3E-0E5B0B1D6F10";
    const std::filesystem::path model = "data/Kestu/Models/WhisperEngine/models/openai/openai_whisper-small";
    for (const std::filesystem::path& folder : {meeting, model, std::filesystem::path("config/Kestu")})
        std::filesystem::create_directories(home / folder);
    const std::vector<std::filesystem::path> files = {
        "data/Kestu/kestu.sqlite", "data/Kestu/kestu.sqlite-wal", "data/Kestu/kestu.sqlite-shm",
        meeting / "recording.m4a", model / "config.json", "config/Kestu/defaults.json"};
    for (const std::filesystem::path& file : files) std::ofstream(home / file) << (file.extension() == ".json" ? "{}" : "");
    std::vector<std::string> older;
    for (const auto& [path, mode] : kestu::testing::modesUnder(home.path(), {home / "data" / "Kestu", home / "config" / "Kestu"})) {
        ASSERT_EQ(::chmod((home / path).c_str(), std::filesystem::is_directory(home / path) ? 0755 : 0644), 0);
        older.push_back(path);
    }

    KestuProgram program = KestuProgram::start(home.path());
    ASSERT_FALSE(libraryWindowOf(program).empty()) << program.errors();

    const auto modes = kestu::testing::modesUnder(home.path(), {home / "data" / "Kestu", home / "config" / "Kestu"});
    const std::string log = program.errors();
    for (const std::string& path : older) {
        SCOPED_TRACE(path);
        const bool folder = std::filesystem::is_directory(home / path);
        EXPECT_EQ(modes.at(path), folder ? 0700 : 0600);
        EXPECT_NE(log.find("Kestu made " + (home / path).string() + " private: its permissions were " +
                           (folder ? "0755" : "0644") + ", now " + (folder ? "0700" : "0600") + "."),
                  std::string::npos)
            << log;
    }
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode & 077, 0) << path << " is not private";
    quitsOnSignal(program);
}

TEST(KestuProgram, ASecondLaunchLeavesTheFirstRunningAndSignalsQuitIt) {
    TemporaryDirectory home;
    KestuProgram first = KestuProgram::start(home.path());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(home / "runtime" / "kestu" / "instance"); }, 20s));
    EXPECT_EQ(std::filesystem::status(home / "runtime" / "kestu").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The instance is claimed before the database opens.
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(home / "data" / "Kestu" / "kestu.sqlite"); }, 20s));
    // The first answers once its window is up and its event loop runs (under load that can take
    // longer than a second launch waits).
    EXPECT_TRUE(waitFor([&] { return !windowsOf(first.pid, "Kestu").empty(); }, 60s));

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

// The library window opens at 980 x 720 and cannot be made smaller than 870 x 600; its File menu
// shows the shortcuts of its commands.
TEST(KestuProgram, TheLibraryWindowKeepsItsMinimumSize) {
    TemporaryDirectory home;
    KestuProgram program = KestuProgram::start(home.path());
    const std::string window = libraryWindowOf(program);
    ASSERT_FALSE(window.empty()) << program.errors();
    ASSERT_TRUE(waitFor([&] { return windowSize(window) == std::pair(980, 720); }, 10s))
        << windowSize(window).first << "x" << windowSize(window).second;
    EXPECT_NE(x11Output("xprop -id " + window + " WM_NORMAL_HINTS").find("minimum size: 870 by 600"), std::string::npos);

    x11Output("xdotool windowsize --sync " + window + " 600 400");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(windowSize(window), std::pair(870, 600)) << "the window manager keeps the minimum";
    x11Output("xdotool windowmove " + window + " 20 20");
    screenshot("app-library-window-minimum");

    // The File menu, opened with a click on its title.
    x11Output("xdotool windowactivate --sync " + window);
    x11Output("xdotool mousemove --window " + window + " 20 12 click 1");
    screenshot("app-file-menu");
    x11Output("xdotool key --clearmodifiers --window " + window + " Escape");

    quitsOnSignal(program);
}

// The first recording with the keyboard, where no sound server answers: Ctrl+Shift+R explains
// first, Return continues (the explanation is then remembered), the failure shows in the alert and
// Return dismisses it; the settings window opens with Ctrl+, and closes with Escape and Ctrl+W.
TEST(KestuProgram, TheFirstRecordingAndTheSettingsWindowWithTheKeyboard) {
    TemporaryDirectory home;
    KestuProgram program = KestuProgram::start(home.path());
    const std::string window = libraryWindowOf(program);
    ASSERT_FALSE(window.empty()) << program.errors();
    const auto keys = [&](const std::string& sequence) {
        x11Output("xdotool windowactivate --sync " + window);
        x11Output("xdotool key --clearmodifiers --window " + window + " " + sequence);
    };
    const std::filesystem::path defaults = home / "config" / "Kestu" / "defaults.json";
    const auto explained = [&] {
        std::ifstream in(defaults);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("\"hasExplainedMeetingPermissions\": true") != std::string::npos ||
               text.find("\"hasExplainedMeetingPermissions\":true") != std::string::npos;
    };

    std::this_thread::sleep_for(1s);
    keys("ctrl+shift+r");
    screenshot("app-permission-sheet");
    EXPECT_FALSE(explained());
    keys("Return");
    EXPECT_TRUE(waitFor(explained, 10s)) << "Return continues";
    screenshot("app-no-sound-server-alert");
    keys("Return");
    screenshot("app-no-sound-server-alert-dismissed");

    const auto settingsWindows = [&] { return windowsOf(program.pid, "Settings"); };
    for (const char* close : {"Escape", "ctrl+w"}) {
        SCOPED_TRACE(close);
        keys("ctrl+comma");
        std::vector<std::string> settings;
        ASSERT_TRUE(waitFor([&] { return !(settings = settingsWindows()).empty(); }, 20s));
        std::this_thread::sleep_for(1s);
        x11Output("xdotool windowactivate --sync " + settings[0]);
        x11Output("xdotool key --clearmodifiers --window " + settings[0] + " " + close);
        EXPECT_TRUE(waitFor([&] { return settingsWindows().empty(); }, 10s));
    }

    quitsOnSignal(program);
}
