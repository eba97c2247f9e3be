// The service bundles first: Qt's `forever` macro would break a name in their headers.
#include "kestu/App/AppDependencies.h"
#include "kestu/LibraryViewModel/MeetingLibraryFactory.h"
#include "kestu/Settings/SettingsFactory.h"

#include "kestu/App/AppCoordinator.h"
#include "kestu/App/LibraryViewModelSession.h"

namespace kestu {

// Members are built in header order: the factory first, then the session around its view model,
// then the panel builder, which receives both.
AppCoordinator::AppCoordinator(const AppDependencies& graph, const RecordingControlBuilder& buildRecordingControl,
                               DelayScheduler schedule, QObject* parent)
    : QObject(parent),
      meetingLibraryFactory_(std::make_unique<MeetingLibraryFactory>(graph.meetings, graph.transcription, graph.ai)),
      library_(std::make_shared<LibraryViewModelSession>(meetingLibraryFactory_->viewModel())),
      // Built once; every opening of the settings window shows the same two view models.
      settingsFactory_(std::make_unique<SettingsFactory>(graph.transcription, graph.ai)),
      recordingControlWindowController_(
          buildRecordingControl ? buildRecordingControl(*meetingLibraryFactory_->viewModel(), *library_) : nullptr),
      resourceReleaser_(graph.ai.resourceReleaser),
      serverRuntime_(graph.ai.serverRuntime),
      schedule_(schedule ? std::move(schedule) : timerScheduler(this)) {}

AppCoordinator::~AppCoordinator() = default;

void AppCoordinator::prepareForTermination(std::function<void()> done) {
    // Without a releaser the server is stopped and done runs synchronously.
    if (!resourceReleaser_) {
        stopOwnedServer();
        if (done) done();
        return;
    }
    // The QPointer lets the completion skip stopping the server when the coordinator has been
    // destroyed before the release ends; done still runs.
    QPointer<AppCoordinator> self(this);
    // The release is bounded by releaseBound (1000 ms); its worker is kept so tests can wait on
    // it.
    releaseWorker_ = releaseResourcesWithin(resourceReleaser_, releaseBound, schedule_, this, [self, done = std::move(done)] {
        if (self) self->stopOwnedServer();
        if (done) done();
    });
}

void AppCoordinator::stopOwnedServer() {
    // Without a server runtime there is nothing to stop.
    if (serverRuntime_) serverRuntime_->stopOwnedServer();
}

}  // namespace kestu
