#pragma once

// The Kestu program as a child process on the shared private X server: its folders (data, config,
// runtime) in a temporary home, its standard error kept in a file there, and helpers that drive
// its windows with xdotool.

#include "support/X11TestServer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestu::testing {

struct KestuProgram {
    pid_t pid = -1;
    std::filesystem::path errorFile;

    KestuProgram() = default;
    KestuProgram(const KestuProgram&) = delete;
    KestuProgram& operator=(const KestuProgram&) = delete;
    KestuProgram(KestuProgram&& other) noexcept : pid(other.pid), errorFile(std::move(other.errorFile)) { other.pid = -1; }

    // Starts Kestu with its folders in `home`: data in `dataHome` (else home/data), configuration in
    // home/config, runtime in home/runtime. `environment` adds or replaces variables; by default no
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

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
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

// The size of an X window as xdotool reports it ("  Geometry: 980x720"); 0 x 0 when unknown.
inline std::pair<int, int> windowSize(const std::string& window) {
    const std::string text = x11Output("xdotool getwindowgeometry " + window);
    const auto at = text.find("Geometry: ");
    int width = 0, height = 0;
    if (at != std::string::npos) std::sscanf(text.c_str() + at, "Geometry: %dx%d", &width, &height);
    return {width, height};
}

}  // namespace kestu::testing
