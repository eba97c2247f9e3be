// The "Check for Updates…" command's updater: starts the release-feed updater at once and
// mirrors whether it can check now into an observable flag on the GUI thread. Without a usable
// feed address the updater does not start and the flag stays false.
#pragma once

#include <QObject>

#include <memory>
#include <string>

namespace platform::updater {
class Updater;
class UserDriver;
}  // namespace platform::updater

namespace kestu {

class SoftwareUpdater final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    SoftwareUpdater(std::string feedURL, std::string currentVersion,
                    std::shared_ptr<platform::updater::UserDriver> driver, QObject* parent = nullptr);
    ~SoftwareUpdater() override;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // Whether the updater started (a feed address is configured and acceptable).
    bool isStarted() const { return started_; }

    Q_INVOKABLE void checkForUpdates();

    // Copies the updater's current state into the flag; GUI thread.
    void refreshCanCheckForUpdates();

signals:
    void canCheckForUpdatesChanged();

private:
    // Shared with the updater's observer, which may run on the check thread after this object
    // is gone.
    std::shared_ptr<platform::updater::Updater> updater_;
    bool canCheckForUpdates_ = false;
    bool started_ = false;
};

}  // namespace kestu
