#include "platform/process/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform::process {

namespace {

// This process's environment with the given variables set.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(variables.begin(), variables.end(),
                                          [&](const auto& variable) { return variable.first == name; });
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The kernel signals a child that asked to end with its parent when the *thread* that started it
// ends, not the process. Such children are started on this thread, which lives as long as the
// process (it is never joined or destroyed).
class LifelongThread {
public:
    static LifelongThread& shared() {
        static LifelongThread* thread = new LifelongThread;
        return *thread;
    }

    void run(const std::function<void()>& work) {
        Task task{&work};
        std::unique_lock lock(mutex_);
        tasks_.push_back(&task);
        changed_.notify_all();
        changed_.wait(lock, [&] { return task.done; });
        if (task.failure) std::rethrow_exception(task.failure);
    }

private:
    struct Task {
        const std::function<void()>* work;
        bool done = false;
        std::exception_ptr failure;
    };

    LifelongThread() {
        std::thread([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                changed_.wait(lock, [&] { return !tasks_.empty(); });
                Task* task = tasks_.front();
                tasks_.pop_front();
                lock.unlock();
                try {
                    (*task->work)();
                } catch (...) {
                    task->failure = std::current_exception();
                }
                lock.lock();
                task->done = true;
                changed_.notify_all();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task*> tasks_;
};

// fork and exec, for a child that must end with this process. Only async-signal-safe calls
// happen in the child: everything it needs is prepared before.
pid_t startEndingWithParent(const std::string& executable, char* const* argv, char* const* envp, bool discardOutput) {
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "Could not start " + executable);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // This process may have ended before the request took effect.
        if (::getppid() != parent) ::_exit(127);
        // Default signal dispositions and an empty mask, whatever this process blocks or ignores.
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaultAction, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (discardOutput) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        // Sockets and files of this process are not the child's business.
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(executable.c_str(), argv, envp);
        const int error = errno;
        (void)!::write(errorPipe[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(errorPipe[1]);
    if (pid < 0) {
        ::close(errorPipe[0]);
        throw std::system_error(forkError, std::generic_category(), "Could not start " + executable);
    }
    int error = 0;
    ssize_t n;
    do {
        n = ::read(errorPipe[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    if (n == sizeof error) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(error, std::generic_category(), "Could not start " + executable);
    }
    return pid;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& executable,
                                                  const std::vector<std::string>& arguments, Options options) {
    std::vector<std::string> argumentTexts{executable};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointersTo(argumentTexts);
    std::vector<std::string> environmentTexts = environmentWith(options.environment);
    std::vector<char*> envp = pointersTo(environmentTexts);

    if (options.endWithParent) {
        pid_t pid = 0;
        LifelongThread::shared().run(
            [&] { pid = startEndingWithParent(executable, argv.data(), envp.data(), options.discardOutput); });
        return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.discardOutput) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Sockets and files of this process are not the child's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child starts with default signal dispositions and an empty mask, whatever this thread
    // blocks or ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int error = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::generic_category(), "Could not start " + executable);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
    std::lock_guard lock(mutex_);
    if (!pollLocked()) return;
    // Nobody will ask about this child again: wait for its end on a thread of its own, or it
    // would stay a zombie for as long as this process lives (a server terminated at a failed
    // start-up, say).
    std::thread([pid = pid_] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool ChildProcess::pollLocked() {
    if (status_) return false;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid_) {
        status_ = status;
        return false;
    }
    if (result < 0) {
        // Reaped elsewhere (or not our child): it no longer runs as far as this handle knows.
        status_ = -1;
        return false;
    }
    return true;
}

bool ChildProcess::isRunning() {
    std::lock_guard lock(mutex_);
    return pollLocked();
}

void ChildProcess::terminate() {
    std::lock_guard lock(mutex_);
    // Checking first means the signal never reaches a reused process id.
    if (pollLocked()) ::kill(pid_, SIGTERM);
}

std::optional<int> ChildProcess::exitStatus() {
    std::lock_guard lock(mutex_);
    pollLocked();
    return status_;
}

}  // namespace platform::process
