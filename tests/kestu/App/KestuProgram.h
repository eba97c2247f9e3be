#pragma once

// The Kestu program as a child process on the shared private X server: its folders (data, config,
// runtime) in a temporary home, its standard error kept in a file there, and helpers that drive
// its windows with xdotool and read what they show.
//
// Input goes to a window once it is ready for it, and once only: the window is shown, has the
// keyboard focus and shows the control the input is meant for (read from its pixels). An input
// the program then loses is a fault the test must see, not one a second try would hide.

#include "support/Eventually.h"
#include "support/X11TestServer.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestu::testing {

// How long a test waits for the program to start and show a window, or to end: the start loads
// and compiles its views, which a machine busy with other work can stretch to a minute or more.
inline constexpr std::chrono::seconds programDeadline{2 * generousDeadline};

struct KestuProgram {
    pid_t pid = -1;
    std::filesystem::path errorFile;

    KestuProgram() = default;
    KestuProgram(const KestuProgram&) = delete;
    KestuProgram& operator=(const KestuProgram&) = delete;
    KestuProgram(KestuProgram&& other) noexcept : pid(other.pid), errorFile(std::move(other.errorFile)) { other.pid = -1; }

    // Starts Kestu with its folders in `home`: data in `dataHome` (else home/data), configuration in
    // home/config, caches in home/.cache, runtime in home/runtime. `environment` adds or replaces variables; by default no
    // sound server is reachable. The umask lets others read (022), as on most desktops.
    static KestuProgram start(const std::filesystem::path& home, std::optional<std::filesystem::path> dataHome = {},
                              const std::map<std::string, std::string>& environment = {}) {
        X11TestServer::shared();
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        KestuProgram program;
        for (int n = 1;; ++n) {
            program.errorFile = home / ("stderr-" + std::to_string(n) + ".txt");
            if (!std::filesystem::exists(program.errorFile)) break;
        }
        program.pid = ::fork();
        if (program.pid == 0) {
            const int errors = ::open(program.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(errors, STDERR_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::umask(022);  // a desktop's usual umask: what the program writes is private by its own doing
            ::setenv("XDG_DATA_HOME", (dataHome ? *dataHome : home / "data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("PULSE_SERVER", "unix:/nonexistent", 1);
            ::unsetenv("KESTU_TEST_ENDPOINT");
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            ::unsetenv("QT_QPA_PLATFORM");  // the program picks xcb itself
            ::execl(KESTU_PROGRAM, KESTU_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        return program;
    }

    // Sends `number` to the program while it runs. Once it has ended (and been reaped) there is no
    // one to signal: kill() with the pid -1 that marks that would signal every process we may.
    void signal(int number) const {
        if (pid > 0) ::kill(pid, number);
    }

    // Waits until the program has used almost no processor time for a second (its start done, its
    // event loop idle), at most `limit`; whether it did.
    bool settles(std::chrono::milliseconds limit) const {
        const auto cpuTicks = [this]() -> long long {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The fields after the command's name, which ends at the last ')': utime and stime are
            // the 12th and 13th of them.
            const auto close = text.rfind(')');
            if (close == std::string::npos) return -1;
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            long long utime = 0, stime = 0;
            for (int i = 1; i <= 13 && fields >> field; ++i) {
                if (i == 12) utime = std::stoll(field);
                if (i == 13) stime = std::stoll(field);
            }
            return utime + stime;
        };
        const auto end = std::chrono::steady_clock::now() + limit;
        long long before = cpuTicks();
        while (before >= 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const long long now = cpuTicks();
            if (now >= 0 && now - before <= 2) return true;  // 2 ticks: 20 ms of 1 s
            before = now;
        }
        return false;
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
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    std::string errors() const {
        std::ifstream in(errorFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ~KestuProgram() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = generousDeadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The permission bits of every folder and file under each of `roots`, keyed by its path relative to
// `base` (links are not followed).
inline std::map<std::string, int> modesUnder(const std::filesystem::path& base,
                                             std::initializer_list<std::filesystem::path> roots) {
    std::map<std::string, int> modes;
    const auto add = [&](const std::filesystem::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) modes[path.lexically_relative(base).string()] = int(status.st_mode & 07777);
    };
    for (const std::filesystem::path& root : roots) {
        if (!std::filesystem::exists(root)) continue;
        add(root);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) add(entry.path());
    }
    return modes;
}

// The output of a command run against the private X server (its standard error dropped).
inline std::string x11Output(const std::string& command) {
    const std::string line = "DISPLAY=" + X11TestServer::shared().display() + " " + command + " 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[512];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, count);
        ::pclose(pipe);
    }
    return text;
}

// The shown top-level windows of process `pid` titled exactly `title`, as X window ids.
inline std::vector<std::string> windowsOf(pid_t pid, const std::string& title) {
    std::vector<std::string> ids;
    std::istringstream lines(x11Output("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                       " --name '^" + title + "$'"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

// The test's own connection to the X server, for pictures of the windows and the clipboard.
inline QGuiApplication& guiApplication() {
    X11TestServer::shared();
    static int argc = 1;
    static char name[] = "kestu_x11_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* application = new QGuiApplication(argc, argv);
    return *application;
}

// What an X window shows now, in its own coordinates (those of `xdotool mousemove --window`).
inline QImage windowPicture(const std::string& window) {
    guiApplication();
    QGuiApplication::processEvents();
    return QGuiApplication::primaryScreen()->grabWindow(static_cast<WId>(std::stoul(window))).toImage();
}

// What a window shows at a point or in a rectangle of its own, for a test to wait for.
using PictureCondition = std::function<bool(const QImage&)>;

// The system accent (the default button's fill) at `point`.
inline PictureCondition accentAt(QPoint point) {
    return [point](const QImage& picture) {
        if (!picture.rect().contains(point)) return false;
        const QColor c = picture.pixelColor(point);
        return c.blue() >= 180 && c.red() <= 60 && c.green() >= 80 && c.green() <= 140;
    };
}

// The red of a destructive button's fill at `point`.
inline PictureCondition redAt(QPoint point) {
    return [point](const QImage& picture) {
        if (!picture.rect().contains(point)) return false;
        const QColor c = picture.pixelColor(point);
        return c.red() >= 200 && c.green() <= 90 && c.blue() <= 90;
    };
}

// Pure white at `point` (a selected segment of a segmented control; the window's background and an
// unselected segment are grey).
inline PictureCondition whiteAt(QPoint point) {
    return [point](const QImage& picture) {
        return picture.rect().contains(point) && picture.pixelColor(point) == QColor(255, 255, 255);
    };
}

// Dark text or symbols in `area` (at least `pixels` of them), where the window's background is light.
inline PictureCondition inkIn(QRect area, int pixels = 20) {
    return [area, pixels](const QImage& picture) {
        const QRect inside = area.intersected(picture.rect());
        int dark = 0;
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                if (c.red() + c.green() + c.blue() < 240) ++dark;
            }
        return dark >= pixels;
    };
}

// Waits until the window shows what `condition` looks for.
inline bool waitForPicture(const std::string& window, const PictureCondition& condition,
                           std::chrono::milliseconds limit = generousDeadline) {
    return waitFor([&] { return condition(windowPicture(window)); }, limit);
}

// The X window that has the keyboard focus ("" when none).
inline std::string focusedWindow() {
    std::string text = x11Output("xdotool getwindowfocus -f");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Whether the window has the keyboard focus; asks the window manager to give it when not.
inline bool holdsFocus(const std::string& window) {
    if (focusedWindow() == window) return true;
    x11Output("xdotool windowactivate " + window);
    return false;
}

// Presses the keys of `sequence` (xdotool's names, e.g. "ctrl+shift+r") once the window has the
// keyboard focus, as a user types at a window they see in front; false (and nothing pressed) when
// the focus did not come. Every press and release goes through the server's keyboard, to whichever
// window has the focus then. (Given a window, xdotool decides that anew for each key event: a
// release sent after the press opened another window went to the first as a synthetic event, and
// the server kept the key held down. A comma left down that way ate the next Ctrl+, and repeated
// into the settings window.)
inline bool pressKeys(const std::string& window, const std::string& sequence) {
    if (!waitFor([&] { return holdsFocus(window); })) return false;
    x11Output("xdotool key --clearmodifiers " + sequence);
    return true;
}

// The keys the X server holds down now, as keycodes ("" when none): a key a test pressed is
// released by the time the next one is pressed, else the server repeats it, and a second press of
// it is no press.
inline std::string heldKeys() {
    std::string held;
    xcb_connection_t* connection = xcb_connect(X11TestServer::shared().display().c_str(), nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        if (xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr)) {
            for (int code = 0; code < 256; ++code)
                if (keymap->keys[code / 8] & (1 << (code % 8))) held += (held.empty() ? "" : " ") + std::to_string(code);
            std::free(keymap);
        }
    }
    xcb_disconnect(connection);
    return held;
}

// Activates a shown window and waits until it has the keyboard focus and has drawn itself (its
// picture is more than one colour); false when either did not come.
inline bool makeReady(const std::string& window, std::chrono::milliseconds limit = generousDeadline) {
    return waitFor(
        [&] {
            if (!holdsFocus(window)) return false;
            const QImage picture = windowPicture(window);
            if (picture.isNull()) return false;
            const QRgb first = picture.pixel(0, 0);
            for (int y = 0; y < picture.height(); y += 4)
                for (int x = 0; x < picture.width(); x += 4)
                    if (picture.pixel(x, y) != first) return true;
            return false;
        },
        limit);
}

// The first shown window of the program titled `title`, once it is ready for input (see makeReady);
// "" when none was shown, or it did not become ready, within the program's deadline.
inline std::string readyWindow(const KestuProgram& program, const std::string& title) {
    std::vector<std::string> windows;
    if (!waitFor([&] { return !(windows = windowsOf(program.pid, title)).empty(); }, programDeadline)) return {};
    return makeReady(windows.front()) ? windows.front() : std::string();
}

// What the program shows, for a failed wait to say what it saw instead: its shown windows with
// their titles, and the window that has the keyboard focus.
inline std::string windowsReport(pid_t pid) {
    const auto line = [](std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    };
    std::string report = "shown windows:";
    std::istringstream ids(x11Output("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name ''"));
    for (std::string id; std::getline(ids, id);)
        if (!id.empty()) report += " " + id + " \"" + line(x11Output("xdotool getwindowname " + id)) + "\"";
    const std::string focus = focusedWindow();
    return report + "; keyboard focus: " + focus + " \"" + line(x11Output("xdotool getwindowname " + focus)) + "\"";
}

// The size of an X window as xdotool reports it ("  Geometry: 980x720"); 0 x 0 when unknown.
inline std::pair<int, int> windowSize(const std::string& window) {
    const std::string text = x11Output("xdotool getwindowgeometry " + window);
    const auto at = text.find("Geometry: ");
    int width = 0, height = 0;
    if (at != std::string::npos) std::sscanf(text.c_str() + at, "Geometry: %dx%d", &width, &height);
    return {width, height};
}

}  // namespace kestu::testing
