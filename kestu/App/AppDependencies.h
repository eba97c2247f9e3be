// The application's service graph: every service of the model, audio, transcription and language-
// model layers, each behind its interface, in the three bundles the library and settings factories
// take. `live()` is the one place where the services are constructed and wired together.
#pragma once

#include "kestu/Model/TranscriptionModel.h"
#include "kestu/Workflow/ServiceBundles.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestu {

class AppDatabase;
class SpeakerDiarizing;
class TranscriptionModelBackend;

// What the graph takes from its surroundings. The application uses `standard()`; tests point
// every location at a temporary folder, the sound server at a private one and the language-model
// server at a fake.
struct AppEnvironment {
    std::filesystem::path databaseURL;
    std::filesystem::path recordingsRoot;
    std::filesystem::path userDefaultsFile;
    std::filesystem::path whisperDownloadBase;
    std::string whisperHubAddress;
    std::filesystem::path parakeetStoreRoot;
    std::string parakeetHubAddress;
    std::filesystem::path diarizerModelFolder;
    std::string diarizerHubAddress;
    // Where the program's libraries keep caches for Kestu (Qt's compiled views and shaders); the
    // graph writes nothing there.
    std::filesystem::path cacheFolder;
    std::string soundServer;   // empty: the user's usual sound server
    std::string audioSink;     // empty: the desktop's audio output
    std::string ollamaAddress;
    // The system's own language model. Linux has none, so the Ollama registry wiring is used.
    bool hasSystemLanguageModel = false;
    // Engines put in place of the built ones (tests); absent ones are built as usual.
    std::map<TranscriptionModelFamily, std::shared_ptr<TranscriptionModelBackend>> speechBackends;
    std::shared_ptr<SpeakerDiarizing> diarizer;

    // The user's folders and the default local Ollama server. For tests of the program as a whole,
    // $KESTU_TEST_ENDPOINT (a plain-http loopback address, e.g. "http://127.0.0.1:8123") replaces
    // the Ollama address and every model hub address, so a child process under test never reaches
    // a public server; any other value is refused with a message on stderr.
    static AppEnvironment standard();
    // Every file of the graph inside `applicationFolder` (database, recordings, models, defaults).
    static AppEnvironment inFolder(const std::filesystem::path& applicationFolder);
};

struct AppDependencies {
    MeetingServices meetings;
    TranscriptionServices transcription;
    AIServices ai;

    // Throws the library database's error when it cannot be opened; then nothing else has been
    // created (no defaults file, no server runtime).
    static AppDependencies live();
    static AppDependencies live(const AppEnvironment& environment);
    // The graph round a library database opened already (at `environment.databaseURL`).
    static AppDependencies live(const AppEnvironment& environment, std::shared_ptr<AppDatabase> database);
};

}  // namespace kestu
