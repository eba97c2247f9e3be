#pragma once

// A private X server (Xvfb, which picks a free display itself) with the openbox window manager, for
// tests of real windows: started once per test program, before the GUI application object, and
// ended when the program ends. Nothing listens on TCP.

#include "support/Eventually.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestu::testing {

class X11TestServer {
public:
    // Sets DISPLAY for this process; throws when Xvfb or openbox cannot run here.
    static X11TestServer& shared() {
        static X11TestServer server;
        return server;
    }

    const std::string& display() const { return display_; }

    // Runs a command line (xdotool, xprop) against the server; its exit status.
    int run(const std::string& command) const {
        return std::system(("DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1").c_str());
    }

    // The servers end with the test program (the kernel tells them when it goes): the GUI
    // application object may still be connected at exit, and must not see its server go first.

private:
    // The servers must not hold the test's output open after it ends.
    static void prepareChild() {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);

        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
    }

    X11TestServer() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        server_ = ::fork();
        if (server_ == 0) {
            ::close(fds[0]);
            prepareChild();
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
                   "+extension", "GLX", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The window manager is ready once it runs its start-up command, which it does when it has
        // started: it names itself on the root window long before, and a window shown between the
        // two is taken as one that was there before it: not focused, and its first minimise lost.
        char folder[] = "/tmp/kestu-openbox-XXXXXX";
        if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp");
        const std::string running = std::string(folder) + "/running";
        const std::string startup = "touch " + running;
        windowManager_ = ::fork();
        if (windowManager_ == 0) {
            prepareChild();
            execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + 2 * generousDeadline;
        while (::access(running.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("openbox did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::unlink(running.c_str());
        ::rmdir(folder);
    }

    std::string display_;
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
};

}  // namespace kestu::testing
