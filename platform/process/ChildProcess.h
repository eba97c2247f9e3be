#pragma once

// A child process started without a shell. The child inherits the environment (with the
// variables the options set) and standard input; its standard output and standard error can be
// discarded, and it can be made to end with this process. A child that exits is reaped by the next
// isRunning() (or, once its handle is dropped, in the background) and never counts as running
// again.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

class ChildProcess {
public:
    struct Options {
        bool discardOutput = true;  // standard output and error to /dev/null
        // Variables set in the child's environment, replacing inherited ones of the same name.
        std::vector<std::pair<std::string, std::string>> environment;
        // The child receives SIGTERM when this process ends, however it ends (killed too).
        bool endWithParent = false;
    };

    // Starts `executable` (a path; the search path is not consulted) with the arguments. Throws
    // std::system_error with the system's error when it cannot be started (a missing file, no
    // permission to run it).
    static std::unique_ptr<ChildProcess> spawn(const std::string& executable, const std::vector<std::string>& arguments,
                                               Options options);
    static std::unique_ptr<ChildProcess> spawn(const std::string& executable, const std::vector<std::string>& arguments) {
        return spawn(executable, arguments, Options{});
    }

    // Dropping the handle leaves the process running; it is reaped whenever it ends, so that it
    // never lingers as a zombie.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Whether the process still runs now; reaps it when it has exited.
    bool isRunning();
    // Asks the process to end (SIGTERM) when it still runs; does not wait.
    void terminate();
    // The wait status of an exited and reaped process.
    std::optional<int> exitStatus();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    bool pollLocked();

    const pid_t pid_;
    std::mutex mutex_;
    std::optional<int> status_;
};

}  // namespace platform::process
