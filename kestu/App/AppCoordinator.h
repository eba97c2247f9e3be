// The root object of the running application. It turns the service graph into the long-lived
// objects the windows use (the library factory with the view model every library window shares,
// the settings factory with the settings window's two view models, and the floating recording
// panel with its window controller) and keeps the two services the quit sequence needs (the
// language-model resource releaser and the server runtime). It drives no meeting itself.
#pragma once

#include "kestu/App/QuitSequence.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace kestu {

struct AppDependencies;
class MeetingLibraryFactory;
class MeetingLibraryViewModel;
class OllamaServerManaging;
class RecordingControlPanel;
class SettingsFactory;

class AppCoordinator final : public QObject, public TerminationPreparing {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds releaseBound{1000};

    // Builds the floating recording panel on the library view model (`session` is the same
    // object as the panel's card and the quit sequence see it) and keeps it following whether a
    // meeting records. The panel is a window on the desktop, so the program supplies it.
    using RecordingControlBuilder = std::function<std::shared_ptr<RecordingControlPanel>(
        MeetingLibraryViewModel& viewModel, RecordingSessionControl& session)>;

    // On the GUI thread. Keeps nothing of `graph` but what the factories, the panel and the quit
    // sequence hold. Without a panel builder there is no floating panel (the shell's logic on its
    // own); without a scheduler a precise timer bounds the release.
    explicit AppCoordinator(const AppDependencies& graph, const RecordingControlBuilder& buildRecordingControl = {},
                            DelayScheduler schedule = {}, QObject* parent = nullptr);
    ~AppCoordinator() override;

    MeetingLibraryFactory& meetingLibraryFactory() const { return *meetingLibraryFactory_; }
    SettingsFactory& settingsFactory() const { return *settingsFactory_; }
    // The floating panel, whose controller the library windows report themselves to; null
    // without a panel builder.
    RecordingControlPanel* recordingControlWindowController() const { return recordingControlWindowController_.get(); }

    RecordingSessionControl& recordingSession() override { return *library_; }
    void prepareForTermination(std::function<void()> done) override;
    void stopOwnedServer() override;
    // The worker of the last release (tests wait for it).
    const std::shared_future<void>& releaseWorker() const { return releaseWorker_; }

private:
    std::unique_ptr<MeetingLibraryFactory> meetingLibraryFactory_;
    // The library view model as the quit sequence and the panel's card see it.
    std::shared_ptr<RecordingSessionControl> library_;
    std::unique_ptr<SettingsFactory> settingsFactory_;
    // Declared after the view model and the session it shows, so it goes first.
    std::shared_ptr<RecordingControlPanel> recordingControlWindowController_;
    std::shared_ptr<AIResourceReleasing> resourceReleaser_;
    std::shared_ptr<OllamaServerManaging> serverRuntime_;
    DelayScheduler schedule_;
    std::shared_future<void> releaseWorker_;
};

}  // namespace kestu
