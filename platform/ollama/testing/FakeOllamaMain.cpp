// A stand-in for the `ollama` executable, for tests of the server launcher and runtime.
//
//   fake-ollama serve
//
// Environment:
//   KESTU_FAKE_OLLAMA_BEHAVIOUR  "ready-after:<ms>" (default "ready-after:0"): wait, then serve the
//                                fake API on 127.0.0.1 and an ephemeral port until SIGTERM;
//                                "exit:<code>": exit at once; "never-listen": wait for SIGTERM
//                                without ever serving.
//   KESTU_FAKE_OLLAMA_PORT_FILE  where to write the port once the server listens.
//   KESTU_FAKE_OLLAMA_LOG        a file to which the arguments, "host " and the OLLAMA_HOST it was
//                                given, and "terminated" are appended.
// It writes a line to standard output and standard error so tests can see where they go.

#include "platform/ollama/testing/FakeOllamaServer.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string environment(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

void log(const std::string& line) {
    const std::string path = environment("KESTU_FAKE_OLLAMA_LOG");
    if (path.empty()) return;
    std::ofstream(path, std::ios::app) << line << '\n';
}

void writeAtomically(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".partial";
    std::ofstream(temporary) << content;
    std::rename(temporary.c_str(), path.c_str());
}

int waitForTermination(sigset_t& signals) {
    int received = 0;
    sigwait(&signals, &received);
    log("terminated");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Block SIGTERM and SIGINT in every thread so that sigwait() receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) arguments += ' ';
        arguments += argv[i];
    }
    log("args " + arguments);
    log("host " + environment("OLLAMA_HOST"));
    std::printf("fake ollama output\n");
    std::fprintf(stderr, "fake ollama errors\n");
    std::fflush(stdout);
    if (argc != 2 || std::string(argv[1]) != "serve") return 2;

    const std::string behaviour = environment("KESTU_FAKE_OLLAMA_BEHAVIOUR", "ready-after:0");
    if (behaviour.rfind("exit:", 0) == 0) return std::atoi(behaviour.c_str() + 5);
    if (behaviour == "never-listen") return waitForTermination(signals);

    int delay = 0;
    if (behaviour.rfind("ready-after:", 0) == 0) delay = std::atoi(behaviour.c_str() + 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    platform::ollama::testing::FakeOllamaServer server;
    const std::string portFile = environment("KESTU_FAKE_OLLAMA_PORT_FILE");
    if (!portFile.empty()) writeAtomically(portFile, std::to_string(server.port()));
    return waitForTermination(signals);
}
