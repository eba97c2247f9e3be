/*
 * Builds every shell alert from the shared AlertWindow QML component through showAlertWindow. That
 * function wires the window's confirmed and cancelled signals to an AlertAnswer, which calls the
 * answer once and schedules the window for deletion. reportStartupFailure prints the text and
 * then, unless the platform is offscreen or minimal, shows it with an engine of its own and runs a
 * local event loop until the user answers. QuitConfirmationDialog and DialogUpdateDriver only fill
 * in the titles and buttons; the update driver first queues each alert onto its own thread.
 */
#include "kestu/App/ShellDialogs.h"

#include "kestu/RecordingControl/X11Support.h"

#include <QDesktopServices>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QWindow>

#include <cstdio>
#include <memory>

namespace kestu {

namespace {

// Receives the alert window's answer (its QML signals) and passes it on once.
class AlertAnswer final : public QObject {
    Q_OBJECT
public:
    // Parented to the alert, so it is destroyed together with it.
    AlertAnswer(QObject* alert, std::function<void(bool)> answer) : QObject(alert), answer_(std::move(answer)) {}

public slots:
    void confirm() { finish(true); }
    void cancel() { finish(false); }

private:
    // Takes the callback out first, so a second signal finds it empty and the answer runs at most
    // once. The alert, and this receiver with it, is deleted only after control returns to the
    // event loop.
    void finish(bool confirmed) {
        auto answer = std::move(answer_);
        answer_ = nullptr;
        parent()->deleteLater();
        if (answer) answer(confirmed);
    }

    std::function<void(bool)> answer_;
};

}  // namespace

QObject* showAlertWindow(QQmlEngine& engine, QWindow* parent, const QVariantMap& properties,
                         std::function<void(bool)> answer) {
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Kestu/Components/AlertWindow.qml")));
    QObject* alert = component.createWithInitialProperties(properties);
    auto* window = qobject_cast<QWindow*>(alert);
    // A failed load, or a root that is not a window, ends here. The error goes to standard error,
    // and the caller still gets its answer, false, at once.
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        delete alert;
        if (answer) answer(false);
        return nullptr;
    }
    // Kept from the QML garbage collector; finish deletes it instead.
    QQmlEngine::setObjectOwnership(alert, QQmlEngine::CppOwnership);
    if (parent) window->setTransientParent(parent);
    window->setProperty("clipsToCard", x11::clipTransparentCorners(window, window->property("cornerRadius").toReal()));
    auto* receiver = new AlertAnswer(alert, std::move(answer));
    // Connected by name, as the QML signals exist only at run time.
    QObject::connect(alert, SIGNAL(confirmed()), receiver, SLOT(confirm()));
    QObject::connect(alert, SIGNAL(cancelled()), receiver, SLOT(cancel()));
    QMetaObject::invokeMethod(alert, "open");
    return alert;
}

void reportStartupFailure(const QString& text) {
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
    const QString platform = QGuiApplication::platformName();
    if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal")) return;
    // Nothing else is built yet: an engine of its own, and a wait for the answer.
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // "Kestu could not …: the reason": the statement as the title, the reason as the message.
    const qsizetype colon = text.indexOf(QStringLiteral(": "));
    QEventLoop answered;
    bool done = false;
    const QPointer<QObject> alert = showAlertWindow(engine, nullptr,
                                                    {{QStringLiteral("alertTitle"), colon > 0 ? text.left(colon) : text},
                                                     {QStringLiteral("message"), colon > 0 ? text.mid(colon + 2) : QString()},
                                                     {QStringLiteral("confirmTitle"), QString()},
                                                     {QStringLiteral("cancelTitle"), QStringLiteral("OK")}},
                                                    [&](bool) {
                                                        done = true;
                                                        answered.quit();
                                                    });
    // A window that failed to open has already answered, so the loop is skipped rather than
    // waiting forever.
    if (!done) answered.exec();
    // The QPointer reads null if the window is already gone.
    delete alert.data();  // before its engine
}

// Also waits for the answer before returning.
void reportStartupWarning(const QString& text) { reportStartupFailure(text); }

void QuitConfirmationDialog::ask(std::function<void(bool)> answer) {
    // The open alert is remembered in alert_. The parent callback picks the window at the moment
    // of asking, or null for none.
    alert_ = showAlertWindow(engine_, parent_ ? parent_() : nullptr,
                             {{QStringLiteral("alertTitle"), QStringLiteral("Stop recording and quit?")},
                              {QStringLiteral("message"),
                               QStringLiteral("Kestu must finalize the meeting recording before it quits")},
                              {QStringLiteral("confirmTitle"), QStringLiteral("Stop and Quit")},
                              {QStringLiteral("cancelTitle"), QStringLiteral("Cancel")},
                              {QStringLiteral("destructive"), true}},
                             std::move(answer));
}

void DialogUpdateDriver::show(QVariantMap properties, std::function<void(bool)> answer) {
    // Queued onto this object's thread, because the update check calls from its own thread. The
    // properties and the answer travel into the lambda by value.
    QMetaObject::invokeMethod(
        this,
        [this, properties = std::move(properties), answer = std::move(answer)] {
            // The returned window is not kept: it deletes itself once answered.
            showAlertWindow(engine_, parent_ ? parent_() : nullptr, properties, answer);
        },
        Qt::QueuedConnection);
}

void DialogUpdateDriver::showUpToDate(const std::string& currentVersion) {
    // Only a cancel title is given, and with no callback either answer does nothing.
    show({{QStringLiteral("alertTitle"), QStringLiteral("You’re up to date")},
          {QStringLiteral("message"),
           QStringLiteral("Kestu %1 is the newest version available.").arg(QString::fromStdString(currentVersion))},
          {QStringLiteral("confirmTitle"), QString()},
          {QStringLiteral("cancelTitle"), QStringLiteral("OK")}});
}

void DialogUpdateDriver::showUpdateAvailable(const platform::updater::Release& release, const std::string& current) {
    // Copied into the callback, which outlives this call.
    const QString url = QString::fromStdString(release.url);
    show({{QStringLiteral("alertTitle"), QStringLiteral("Kestu %1 is available").arg(QString::fromStdString(release.version))},
          {QStringLiteral("message"), QStringLiteral("You have version %1. Install the new version with your package "
                                                     "manager; its download page tells how.")
                                          .arg(QString::fromStdString(current))},
          {QStringLiteral("confirmTitle"), QStringLiteral("Open Download Page")},
          {QStringLiteral("cancelTitle"), QStringLiteral("Later")},
          {QStringLiteral("destructive"), false}},
         [url](bool open) {
             // The feed only names secure pages (checked when it was read).
             if (open) QDesktopServices::openUrl(QUrl(url));
         });
}

void DialogUpdateDriver::showCheckFailed(const std::string& message) {
    show({{QStringLiteral("alertTitle"), QStringLiteral("Kestu could not check for updates")},
          {QStringLiteral("message"), QString::fromStdString(message)},
          {QStringLiteral("confirmTitle"), QString()},
          {QStringLiteral("cancelTitle"), QStringLiteral("OK")}});
}

}  // namespace kestu

#include "ShellDialogs.moc"
