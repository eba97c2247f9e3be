#pragma once

// This test program started again as another process, to run one test of its own there: what a
// second program does to shared files (locks, a database's journal) is seen only from a process
// that shares nothing with this one, which a forked copy does (SQLite's notes of its open files,
// for one).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace kestu::testing {

struct AnotherProcessOutcome {
    int status = -1;     // the exit status, 128 + the signal that ended it, or -1 when it did not start
    std::string output;  // what it wrote on its standard output and error
};

// How the test in the other process ends when it succeeds.
enum class AnotherProcessEnd {
    passes,          // Google Test runs it to the end and reports it passed
    endsTheProgram,  // it ends the program itself (_exit(0)), as a quit does, before Google Test reports it
};

// Runs the test `test` ("Suite.Name") of this program in a new process with `variables`
// ("NAME=value") added to the environment, and waits for it. The test reads its orders from those
// variables and skips itself without them. The outcome's status is -1 when the run ended with 0 but
// not as `end` says (a filter that matched nothing runs nothing and succeeds; a skipped test too).
inline AnotherProcessOutcome runTestInAnotherProcess(const std::string& test, const std::vector<std::string>& variables,
                                                     const std::filesystem::path& logFile,
                                                     AnotherProcessEnd end = AnotherProcessEnd::passes) {
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> environment = variables;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    AnotherProcessOutcome outcome;
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return outcome;
    int status = 0;
    if (::waitpid(child, &status, 0) == child) {
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::ifstream log(logFile);
    outcome.output.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    if (outcome.status != 0) return outcome;
    const auto printed = [&](const std::string& line) { return outcome.output.find(line) != std::string::npos; };
    const bool endedAsSaid =
        end == AnotherProcessEnd::passes
            ? printed("[  PASSED  ] 1 test")
            // It began, and Google Test never got to report how it ended.
            : printed("[ RUN      ] " + test + "\n") && !printed("[       OK ] " + test) &&
                  !printed("[  SKIPPED ] " + test) && !printed("[  FAILED  ] " + test);
    if (!endedAsSaid) outcome.status = -1;
    return outcome;
}

}  // namespace kestu::testing
