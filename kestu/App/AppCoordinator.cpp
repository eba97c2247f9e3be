#include "kestu/App/AppCoordinator.h"

// Qt's `forever` keyword macro would break a name in the Ollama client's headers.
#ifdef forever
#undef forever
#endif
#include "kestu/AI/OllamaProvider.h"
#include "kestu/AI/OllamaServerRuntime.h"

namespace kestu {

AppCoordinator::AppCoordinator(std::shared_ptr<RecordingSessionControl> library,
                               std::shared_ptr<AIResourceReleasing> releaser,
                               std::shared_ptr<OllamaServerManaging> serverRuntime, DelayScheduler schedule,
                               QObject* parent)
    : QObject(parent),
      library_(std::move(library)),
      resourceReleaser_(std::move(releaser)),
      serverRuntime_(std::move(serverRuntime)),
      schedule_(schedule ? std::move(schedule) : timerScheduler(this)) {}

void AppCoordinator::prepareForTermination(std::function<void()> done) {
    if (!resourceReleaser_) {
        stopOwnedServer();
        if (done) done();
        return;
    }
    QPointer<AppCoordinator> self(this);
    releaseWorker_ = releaseResourcesWithin(resourceReleaser_, releaseBound, schedule_, this, [self, done = std::move(done)] {
        if (self) self->stopOwnedServer();
        if (done) done();
    });
}

void AppCoordinator::stopOwnedServer() {
    if (serverRuntime_) serverRuntime_->stopOwnedServer();
}

}  // namespace kestu
