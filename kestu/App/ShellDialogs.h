// The shell's own dialogs: the quit question and the updater's answers. Application-modal
// message boxes opened without a nested event loop.
#pragma once

#include "kestu/App/QuitSequence.h"
#include "platform/updater/Updater.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QMessageBox;

namespace kestu {

// A failure that ends the start: written to standard error and shown in a window until the user
// closes it, since someone who started Kestu from the desktop has no terminal to read. Without a
// screen to show it on (Qt's offscreen and minimal platforms) only standard error has it.
void reportStartupFailure(const QString& text);

// "Stop recording and quit?" with "Stop and Quit" and "Cancel".
class QuitConfirmationDialog final : public QuitConfirmationAsking {
public:
    void ask(std::function<void(bool stopAndQuit)> answer) override;

private:
    QPointer<QMessageBox> box_;
};

// Tells the user what a check found; the calls arrive on the check thread and are shown on the
// GUI thread. Opening the download page is the user's choice; nothing is downloaded.
class DialogUpdateDriver final : public QObject, public platform::updater::UserDriver {
    Q_OBJECT
public:
    void showUpToDate(const std::string& currentVersion) override;
    void showUpdateAvailable(const platform::updater::Release& release, const std::string& currentVersion) override;
    void showCheckFailed(const std::string& message) override;
};

}  // namespace kestu
