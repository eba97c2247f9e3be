// Starts an `ollama serve` through the application's launcher, as Kestu does: on a thread that
// ends as soon as the server is started. Writes the server's process id to a file, then waits to
// be killed.
//
//   ollama-launching-helper <ollama executable> <pid file>

#include "kestu/AI/OllamaServerCollaborators.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::shared_ptr<kestu::OllamaOwnedProcess> server;
    std::thread([&] {
        server = kestu::SystemOllamaServerLauncher().launch(kestu::OllamaInstallation::executable(argv[1]));
    }).join();
    const std::string pidFile = argv[2];
    std::ofstream(pidFile + ".partial") << static_cast<kestu::PosixOllamaOwnedProcess&>(*server).pid();
    std::rename((pidFile + ".partial").c_str(), pidFile.c_str());
    for (;;) ::pause();
}
