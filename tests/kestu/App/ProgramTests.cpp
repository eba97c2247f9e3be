// The Kestu program itself, run as a child process on a private X server: the fatal start, one
// instance per user, quitting on a signal, and the library window's size and menus.
#include "KestuProgram.h"
#include "support/Contrast.h"
#include "support/TemporaryDirectory.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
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

using kestu::testing::accentAt;
using kestu::testing::generousDeadline;
using kestu::testing::KestuProgram;
using kestu::testing::makeReady;
using kestu::testing::pressKeys;
using kestu::testing::programDeadline;
using kestu::testing::readyWindow;
using kestu::testing::TemporaryDirectory;
using kestu::testing::waitFor;
using kestu::testing::waitForPicture;
using kestu::testing::windowSize;
using kestu::testing::windowsOf;
using kestu::testing::x11Output;
using namespace std::chrono_literals;

namespace {

// Points of the library window (980 x 720), taken from its screenshots: the empty library's
// "New Meeting" button in the detail (blue once the library has loaded), the permission
// explanation's "Continue" and the error alert's "OK".
const QPoint emptyLibraryNewMeeting{515, 434};
const QPoint permissionContinue{498, 435};
const QPoint alertOK{420, 408};

// The program's first library window, once shown with the keyboard focus; "" when none came.
std::string libraryWindowOf(const KestuProgram& program) { return readyWindow(program, "Kestu"); }

// SIGTERM ends the program at once, with status 0, when nothing records.
void quitsOnSignal(KestuProgram& program) {
    program.signal(SIGTERM);
    const auto status = program.waitForExit(programDeadline);
    ASSERT_TRUE(status) << "SIGTERM did not end the program";
    EXPECT_EQ(*status, 0);
}


// The whole screen, after the windows have had time to draw ($KESTU_SCREENSHOT_DIR, else
// <build>/screens/app). A picture for review only.
void screenshot(const std::string& name) {
    kestu::testing::guiApplication();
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
    const std::string window = readyWindow(program, "Kestu");
    ASSERT_FALSE(window.empty()) << "no window with the failure was shown and focused\n" << program.errors();
    EXPECT_FALSE(program.waitForExit(0ms)) << "the program waits for the window to be closed";
    screenshot(picture);
    ASSERT_TRUE(pressKeys(window, "Return")) << "the failure's window lost the keyboard focus\n" << program.errors();
    const auto status = program.waitForExit(programDeadline);
    ASSERT_TRUE(status) << "Return did not close the failure's window";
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

// A library that lost its meeting table to another program, its migrations recorded: the start
// stops with the database's failure in a window, as for a file that is not a database.
TEST(KestuProgram, ALibraryWithoutItsMeetingTableStopsTheStartWithWhatIsMissing) {
    TemporaryDirectory home;
    const std::filesystem::path library = home / "data" / "Kestu" / "kestu.sqlite";
    std::filesystem::create_directories(library.parent_path());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(library.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TABLE kestu_migrations (identifier TEXT NOT NULL PRIMARY KEY);"
                           "INSERT INTO kestu_migrations VALUES ('createMeetings'), ('addTranscriptionLanguages'), "
                           "('addPeopleAndSpeakerAssignments');"
                           "CREATE TABLE person (id TEXT PRIMARY KEY, fullName TEXT NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    KestuProgram program = KestuProgram::start(home.path());
    expectStartupFailureWindow(program, "app-startup-database-without-meetings");
    EXPECT_NE(program.errors().find("Kestu could not open its database: The library " + library.string() +
                                    " has no table meeting: it was changed outside Kestu."),
              std::string::npos)
        << program.errors();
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
// usual umask makes them) is its owner's alone after a start, and the log says what changed. What
// the start writes into the caches (Qt's compiled views, the graphics driver's shaders,
// GStreamer's registry) is private too, though the umask lets others read.
TEST(KestuProgram, AnOlderLibraryReadableByOthersIsMadePrivateAtStart) {
    TemporaryDirectory home;
    const std::filesystem::path meeting = "data/Kestu/Meetings/4A1C53B2-7E33-4C2B-9C3E-0E5B0B1D6F10";
    const std::filesystem::path model = "data/Kestu/Models/WhisperEngine/models/openai/openai_whisper-small";
    for (const std::filesystem::path& folder :
         {meeting, model, std::filesystem::path("config/Kestu"), std::filesystem::path(".cache/Kestu/qmlcache")})
        std::filesystem::create_directories(home / folder);
    std::filesystem::permissions(home / ".cache", std::filesystem::perms::owner_all);
    const std::vector<std::filesystem::path> files = {
        "data/Kestu/kestu.sqlite", "data/Kestu/kestu.sqlite-wal", "data/Kestu/kestu.sqlite-shm",
        meeting / "recording.m4a", model / "config.json", "config/Kestu/defaults.json", ".cache/Kestu/qmlcache/old.qmlc"};
    for (const std::filesystem::path& file : files) std::ofstream(home / file) << (file.extension() == ".json" ? "{}" : "");
    std::vector<std::string> older;
    for (const auto& [path, mode] :
         kestu::testing::modesUnder(home.path(), {home / "data" / "Kestu", home / "config" / "Kestu", home / ".cache" / "Kestu"})) {
        ASSERT_EQ(::chmod((home / path).c_str(), std::filesystem::is_directory(home / path) ? 0755 : 0644), 0);
        older.push_back(path);
    }

    KestuProgram program = KestuProgram::start(home.path());
    ASSERT_FALSE(libraryWindowOf(program).empty()) << program.errors();

    const auto modes = kestu::testing::modesUnder(home.path(), {home / "data" / "Kestu", home / "config" / "Kestu", home / ".cache"});
    const auto written = std::count_if(modes.begin(), modes.end(), [&](const auto& entry) {
        return entry.first.rfind(".cache/", 0) == 0 && std::find(older.begin(), older.end(), entry.first) == older.end();
    });
    EXPECT_GT(written, 0) << "the start wrote nothing into its caches";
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
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(home / "data" / "Kestu" / "instance.address"); }, programDeadline))
        << "the instance was not claimed";
    EXPECT_EQ(std::filesystem::status(home / "runtime" / "kestu").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The instance is claimed before the database opens.
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(home / "data" / "Kestu" / "kestu.sqlite"); }, programDeadline))
        << "the database was not made";
    // The first answers once its window is up and its event loop runs (under load that can take
    // longer than a second launch waits).
    EXPECT_TRUE(waitFor([&] { return !windowsOf(first.pid, "Kestu").empty(); }, programDeadline))
        << "the first showed no window";
    // Its start goes on after the window shows (the library loads); a sanitized build on a busy
    // machine can take longer over it than a second launch waits for an answer.
    EXPECT_TRUE(first.settles(programDeadline)) << "the first kept busy";

    // The same session, and another one (its own runtime folder) on the same library.
    for (const std::string runtime : {"runtime", "another-runtime"}) {
        SCOPED_TRACE(runtime);
        KestuProgram second = KestuProgram::start(home.path(), {}, {{"XDG_RUNTIME_DIR", (home / runtime).string()}});
        const auto secondStatus = second.waitForExit(programDeadline);
        ASSERT_TRUE(secondStatus) << "the second launch did not end; it printed:\n"
                                  << second.errors() << "\nthe first printed:\n" << first.errors();
        EXPECT_EQ(*secondStatus, 0) << second.errors();
        EXPECT_FALSE(first.waitForExit(200ms)) << "the first keeps running";
    }

    // Nothing records: SIGTERM quits at once; a second SIGTERM meanwhile changes nothing.
    first.signal(SIGTERM);
    first.signal(SIGTERM);
    const auto firstStatus = first.waitForExit(programDeadline);
    ASSERT_TRUE(firstStatus) << "SIGTERM did not end the first";
    EXPECT_EQ(*firstStatus, 0);
}

// The library window opens at 980 x 720 and cannot be made smaller than 870 x 600; its File menu
// shows the shortcuts of its commands.
TEST(KestuProgram, TheLibraryWindowKeepsItsMinimumSize) {
    TemporaryDirectory home;
    KestuProgram program = KestuProgram::start(home.path());
    const std::string window = libraryWindowOf(program);
    ASSERT_FALSE(window.empty()) << program.errors();
    ASSERT_TRUE(waitFor([&] { return windowSize(window) == std::pair(980, 720); }))
        << windowSize(window).first << "x" << windowSize(window).second;
    EXPECT_NE(x11Output("xprop -id " + window + " WM_NORMAL_HINTS").find("minimum size: 870 by 600"), std::string::npos);

    x11Output("xdotool windowsize --sync " + window + " 600 400");
    EXPECT_TRUE(waitFor([&] { return windowSize(window) == std::pair(870, 600); }))
        << "the window manager keeps the minimum; the window is " << windowSize(window).first << "x"
        << windowSize(window).second;
    x11Output("xdotool windowmove " + window + " 20 20");
    screenshot("app-library-window-minimum");

    // The File menu, opened with a click on its title.
    x11Output("xdotool windowactivate --sync " + window);
    x11Output("xdotool mousemove --window " + window + " 20 12 click 1");
    screenshot("app-file-menu");
    EXPECT_TRUE(pressKeys(window, "Escape")) << "the library window lost the keyboard focus";

    quitsOnSignal(program);
}

// The desktop's palette as a platform theme delivers it (qt6ct with one of its colour schemes), and
// a change of it while the program runs, as the theme's settings tool makes it: the library window's
// background turns light or dark with the palette, and its texts (the sidebar's title, the empty
// detail's title and description) keep a contrast of at least 4.5 against it.
TEST(KestuProgram, TheLibraryWindowFollowsTheDesktopPalette) {
    TemporaryDirectory home;
    const std::filesystem::path config = home / "config" / "qt6ct";
    std::filesystem::create_directories(config);
    // Written beside and renamed into place, as the settings tool saves it.
    const auto useScheme = [&](const std::string& scheme) {
        std::ofstream(config / "qt6ct.conf.new") << "[Appearance]\ncolor_scheme_path=/usr/share/qt6ct/colors/" << scheme
                                                 << ".conf\ncustom_palette=true\n";
        std::filesystem::rename(config / "qt6ct.conf.new", config / "qt6ct.conf");
    };
    const QRect sidebarTitle{8, 40, 80, 36};
    const QRect detailTitle{440, 330, 420, 80};
    const auto readableOn = [&](bool dark) {
        return [=](const QImage& picture) {
            const bool darkBackground = kestu::testing::relativeLuminance(picture.pixelColor(700, 650)) < 0.2;
            return darkBackground == dark &&
                   kestu::testing::strongestContrast(picture, sidebarTitle) >= kestu::testing::minimumTextContrast &&
                   kestu::testing::strongestContrast(picture, detailTitle) >= kestu::testing::minimumTextContrast;
        };
    };

    useScheme("darker");
    KestuProgram program = KestuProgram::start(home.path(), {}, {{"QT_QPA_PLATFORMTHEME", "qt6ct"}});
    const std::string window = libraryWindowOf(program);
    ASSERT_FALSE(window.empty()) << program.errors();
    EXPECT_TRUE(waitForPicture(window, readableOn(true))) << "the dark scheme at the start";
    screenshot("app-library-dark-palette");

    useScheme("airy");
    EXPECT_TRUE(waitForPicture(window, readableOn(false))) << "the light scheme chosen while the program runs";
    useScheme("darker");
    EXPECT_TRUE(waitForPicture(window, readableOn(true))) << "the dark scheme chosen again";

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
        if (!pressKeys(window, sequence)) ADD_FAILURE() << "the library window never had the keyboard focus for " << sequence;
    };
    const std::filesystem::path defaults = home / "config" / "Kestu" / "defaults.json";
    const auto explained = [&] {
        std::ifstream in(defaults);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("\"hasExplainedMeetingPermissions\": true") != std::string::npos ||
               text.find("\"hasExplainedMeetingPermissions\":true") != std::string::npos;
    };

    ASSERT_TRUE(waitForPicture(window, accentAt(emptyLibraryNewMeeting))) << "the empty library was not shown";
    keys("ctrl+shift+r");
    ASSERT_TRUE(waitForPicture(window, accentAt(permissionContinue))) << "Ctrl+Shift+R showed no explanation";
    screenshot("app-permission-sheet");
    EXPECT_FALSE(explained());
    keys("Return");
    EXPECT_TRUE(waitFor(explained)) << "Return continues; "
                                    << (accentAt(permissionContinue)(kestu::testing::windowPicture(window))
                                            ? "the explanation still shows: the program did not take the Return"
                                            : "the explanation closed but was not remembered");
    ASSERT_TRUE(waitForPicture(window, accentAt(alertOK))) << "no alert told that the recording failed";
    screenshot("app-no-sound-server-alert");
    keys("Return");
    EXPECT_TRUE(waitForPicture(window, accentAt(emptyLibraryNewMeeting))) << "Return did not dismiss the alert";
    screenshot("app-no-sound-server-alert-dismissed");

    const auto settingsWindows = [&] { return windowsOf(program.pid, "Settings"); };
    for (const char* close : {"Escape", "ctrl+w"}) {
        SCOPED_TRACE(close);
        ASSERT_TRUE(makeReady(window)) << "the library window did not take the keyboard focus back";
        keys("ctrl+comma");
        const std::string settings = readyWindow(program, "Settings");
        ASSERT_FALSE(settings.empty()) << "Ctrl+, showed no settings window with the keyboard focus ("
                                       << kestu::testing::windowsReport(program.pid) << ")\n" << program.errors();
        // The press of the comma opened the window and moved the focus; its release still reached
        // the server's keyboard.
        EXPECT_EQ(kestu::testing::heldKeys(), "") << "keys left held down after Ctrl+,";
        EXPECT_TRUE(pressKeys(settings, close)) << "the settings window lost the keyboard focus";
        EXPECT_TRUE(waitFor([&] { return settingsWindows().empty(); })) << "the settings window stayed";
    }

    quitsOnSignal(program);
}
