// The root object of the running application: the long-lived objects the windows use and the
// two services the quit sequence needs (the language-model resource releaser and the server
// runtime). It drives no meeting itself.
#pragma once

#include "kestu/App/QuitSequence.h"

#include <QObject>

#include <chrono>
#include <memory>

namespace kestu {

class OllamaServerManaging;

class AppCoordinator final : public QObject, public TerminationPreparing {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds releaseBound{1000};

    // `library` is what the library windows drive (the library view model); `releaser` may be
    // absent. Without a scheduler a precise timer bounds the release.
    AppCoordinator(std::shared_ptr<RecordingSessionControl> library, std::shared_ptr<AIResourceReleasing> releaser,
                   std::shared_ptr<OllamaServerManaging> serverRuntime, DelayScheduler schedule = {},
                   QObject* parent = nullptr);

    RecordingSessionControl& recordingSession() override { return *library_; }
    void prepareForTermination(std::function<void()> done) override;
    void stopOwnedServer() override;
    // The worker of the last release (tests wait for it).
    const std::shared_future<void>& releaseWorker() const { return releaseWorker_; }

private:
    std::shared_ptr<RecordingSessionControl> library_;
    std::shared_ptr<AIResourceReleasing> resourceReleaser_;
    std::shared_ptr<OllamaServerManaging> serverRuntime_;
    DelayScheduler schedule_;
    std::shared_future<void> releaseWorker_;
};

}  // namespace kestu
