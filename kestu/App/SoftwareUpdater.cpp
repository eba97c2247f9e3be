#include "kestu/App/SoftwareUpdater.h"

#include "kestu/LibraryViewModel/AsyncWork.h"
#include "platform/updater/Updater.h"

#include <QCoreApplication>
#include <QPointer>

namespace kestu {

SoftwareUpdater::SoftwareUpdater(std::string feedURL, std::string currentVersion,
                                 std::shared_ptr<platform::updater::UserDriver> driver, QObject* parent)
    : QObject(parent),
      updater_(std::make_shared<platform::updater::Updater>(
          platform::updater::Configuration{std::move(feedURL), std::move(currentVersion)}, std::move(driver))) {
    QPointer<SoftwareUpdater> self(this);
    std::weak_ptr<platform::updater::Updater> weakUpdater = updater_;
    // May run on the check thread: it only posts a refresh, which reads the value again on the
    // GUI thread. The application object, not this one, carries the call, so nothing touches
    // this object's thread affinity from the other thread.
    updater_->setObserver([self, weakUpdater] {
        if (!QCoreApplication::instance()) return;
        postTo(self, [weakUpdater](SoftwareUpdater* updater) {
            if (weakUpdater.lock()) updater->refreshCanCheckForUpdates();
        });
    });
    try {
        updater_->start();
        started_ = true;
    } catch (const platform::updater::FeedError&) {
        // No usable feed: the command stays disabled for this run.
    }
}

SoftwareUpdater::~SoftwareUpdater() {
    updater_->setObserver({});
}

void SoftwareUpdater::checkForUpdates() { updater_->checkForUpdates(); }

void SoftwareUpdater::refreshCanCheckForUpdates() {
    const bool value = updater_->canCheckForUpdates();
    if (value == canCheckForUpdates_) return;
    canCheckForUpdates_ = value;
    emit canCheckForUpdatesChanged();
}

}  // namespace kestu
