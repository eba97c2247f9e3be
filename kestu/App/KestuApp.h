// The application object: starts the coordinator on the service graph, builds the updater and the
// windows, starts analytics when configured, and owns the one quit sequence, which quits through
// the coordinator.
#pragma once

#include "kestu/App/AppCoordinator.h"
#include "kestu/App/QuitSequence.h"

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QWindow>

#include <memory>
#include <vector>

namespace kestu {

struct AppDependencies;
class ApplicationAnalytics;
class DialogUpdateDriver;
class SoftwareUpdater;
class TerminationSignals;

class KestuApp final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    // Takes the graph over. The windows open with `showFirstWindow`.
    explicit KestuApp(const AppDependencies& graph, QObject* parent = nullptr);
    ~KestuApp() override;

    void showFirstWindow() { newWindow(); }

    bool canCheckForUpdates() const;

    Q_INVOKABLE void newWindow();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void quit();
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void registerLibraryWindow(QWindow* window);
    // A later launch asked for a library window: bring one forward, or open one.
    void activate();

signals:
    void canCheckForUpdatesChanged();

private:
    void terminate();

    QQmlApplicationEngine engine_;
    std::shared_ptr<AppCoordinator> coordinator_;
    std::shared_ptr<DialogUpdateDriver> updateDriver_;
    std::unique_ptr<SoftwareUpdater> softwareUpdater_;
    std::unique_ptr<KestuAppDelegate> delegate_;
    std::unique_ptr<ApplicationTerminator> terminator_;
    std::unique_ptr<TerminationSignals> signals_;
    std::unique_ptr<ApplicationAnalytics> analytics_;
    std::vector<QPointer<QWindow>> libraryWindows_;
    QPointer<QWindow> settingsWindow_;
    QPointer<QWindow> settingsOpener_;  // the library window Settings was last opened from
};

}  // namespace kestu
