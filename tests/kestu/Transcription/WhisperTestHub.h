// A fake model hub on 127.0.0.1 serving the three public Whisper repositories with the tiny
// random-weight models of the engine's tests; records every requested path and can refuse the
// paths that contain a given text.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hub/testing/FakeModelHub.h"
#include "platform/whisper/Fixtures.h"

namespace kestu::testing {

namespace hub_testing = platform::hub::testing;

inline std::string readWholeFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WhisperHub {
public:
    WhisperHub() {
        serve("openai/whisper-small", fixtureFolder("tiny"));
        serve("openai/whisper-large-v3-turbo", fixtureFolder("tiny-sharded-f16"));
        serve("openai/whisper-large-v3", fixtureFolder("tiny-sharded-f16"));
        hub.setFault([this](const hub_testing::RecordedRequest& r) -> std::optional<hub_testing::Reply> {
            std::lock_guard lock(mutex);
            if (r.method == "GET") requests.push_back(r.target);  // each file is also asked about with HEAD
            if (notFound && r.target.find(*notFound) != std::string::npos) {
                return hub_testing::Reply::text(404, "Entry not found");
            }
            return std::nullopt;
        });
    }
    void serve(const std::string& repo, const std::filesystem::path& folder) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name == "reference.safetensors") continue;
            const bool weights = name.find(".safetensors") != std::string::npos && name.find(".json") == std::string::npos;
            hub.addFile(repo, name, readWholeFile(entry.path()), weights);
        }
    }
    int count(const std::string& part) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& r : requests) n += r.find(part) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex);
        requests.clear();
    }

    hub_testing::FakeModelHub hub;
    std::mutex mutex;
    std::vector<std::string> requests;
    std::optional<std::string> notFound;
};

}  // namespace kestu::testing
