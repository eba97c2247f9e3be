// The shell's own dialogs: a failed start, the quit question and the updater's answers, in the
// alert look of every other Kestu alert (the shared AlertWindow), over a library window when one
// is in sight. Application-modal; only the failed start waits for its answer.
#pragma once

#include "kestu/App/QuitSequence.h"
#include "platform/updater/Updater.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>

class QQmlEngine;
class QWindow;

namespace kestu {

// The window an alert opens over; null for none (the alert is centred on the screen).
using AlertParentWindow = std::function<QWindow*()>;

// Shows an AlertWindow with `properties` (alertTitle, message, confirmTitle, cancelTitle,
// destructive) and calls `answer(confirmed)` once, on the GUI thread, when the user answers;
// the window is released afterwards. Returns the window (null when it could not be made: then
// `answer(false)` has been called).
QObject* showAlertWindow(QQmlEngine& engine, QWindow* parent, const QVariantMap& properties,
                         std::function<void(bool confirmed)> answer);

// A failure that ends the start: written to standard error and shown in an alert until the user
// answers it, since someone who started Kestu from the desktop has no terminal to read. Without a
// screen to show it on (Qt's offscreen and minimal platforms) only standard error has it.
void reportStartupFailure(const QString& text);
// The same for a problem the start goes on after: once the user has answered it.
void reportStartupWarning(const QString& text);

// "Stop recording and quit?" with "Stop and Quit" (the default button) and "Cancel".
class QuitConfirmationDialog final : public QuitConfirmationAsking {
public:
    QuitConfirmationDialog(QQmlEngine& engine, AlertParentWindow parent) : engine_(engine), parent_(std::move(parent)) {}
    void ask(std::function<void(bool stopAndQuit)> answer) override;

private:
    QQmlEngine& engine_;
    AlertParentWindow parent_;
    QPointer<QObject> alert_;
};

// Tells the user what a check found; the calls arrive on the check thread and are shown on the
// GUI thread. Opening the download page is the user's choice; nothing is downloaded.
class DialogUpdateDriver final : public QObject, public platform::updater::UserDriver {
    Q_OBJECT
public:
    DialogUpdateDriver(QQmlEngine& engine, AlertParentWindow parent) : engine_(engine), parent_(std::move(parent)) {}

    void showUpToDate(const std::string& currentVersion) override;
    void showUpdateAvailable(const platform::updater::Release& release, const std::string& currentVersion) override;
    void showCheckFailed(const std::string& message) override;

private:
    void show(QVariantMap properties, std::function<void(bool)> answer = {});

    QQmlEngine& engine_;
    AlertParentWindow parent_;
};

}  // namespace kestu
