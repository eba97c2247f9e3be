/*
 * Runs a database open on a worker thread and shows a QML progress window once the delay has
 * passed and the open has reported a nonzero total. The worker stores progress in atomics and
 * posts at most one queued `progressArrived` at a time. It then posts its result or exception,
 * which `finish` records on this object's thread before joining, removing the window and emitting
 * `finished`. `updateWindow` is the one place the window is created, changed or destroyed. `run`
 * wraps `start` in a local event loop.
 */
#include "kestu/App/LibraryOpening.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <cstdio>

namespace kestu {

LibraryOpening::LibraryOpening(Open open, std::chrono::milliseconds windowDelay, QObject* parent)
    : QObject(parent), open_(std::move(open)) {
    delay_.setSingleShot(true);
    delay_.setInterval(windowDelay);
    connect(&delay_, &QTimer::timeout, this, [this] {
        delayPassed_ = true;
        updateWindow();
    });
}

LibraryOpening::~LibraryOpening() {
    // The worker captures `this`, so it must end before the members go.
    if (worker_.joinable()) worker_.join();
    delete window_.data();  // before its engine
}

void LibraryOpening::start() {
    // A second call does nothing.
    if (started_) return;
    started_ = true;
    delay_.start();
    worker_ = std::thread([this] {
        std::shared_ptr<AppDatabase> database;
        std::exception_ptr failure;
        try {
            database = open_([this](std::size_t done, std::size_t total) {
                done_ = done;
                total_ = total;
                // One call on its way at a time: the window shows the newest figures it finds.
                if (!progressPosted_.exchange(true))
                    QMetaObject::invokeMethod(this, &LibraryOpening::progressArrived, Qt::QueuedConnection);
            });
        } catch (...) {
            // Kept so that `result()` can throw it again on this object's thread.
            failure = std::current_exception();
        }
        // After every progress call this thread's open made, so the window sees them first.
        QMetaObject::invokeMethod(
            this,
            [this, database = std::move(database), failure] {
                database_ = database;
                failure_ = failure;
                finish();
            },
            Qt::QueuedConnection);
    });
}

std::shared_ptr<AppDatabase> LibraryOpening::run() {
    start();
    // When the open has already ended, no loop is needed.
    if (!finished_) {
        QEventLoop loop;
        connect(this, &LibraryOpening::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return result();
}

std::shared_ptr<AppDatabase> LibraryOpening::result() const {
    // Throws the same failure on every call.
    if (failure_) std::rethrow_exception(failure_);
    return database_;
}

QWindow* LibraryOpening::window() const { return window_; }

void LibraryOpening::activate() {
    // After the finish there is no window to bring forward.
    if (finished_) return;
    closedByUser_ = false;
    // Skips the delay, but `updateWindow` still shows nothing until a nonzero total has been
    // reported.
    delayPassed_ = true;
    updateWindow();
    if (window_) {
        window_->show();
        window_->raise();
        window_->requestActivate();
    }
}

void LibraryOpening::progressArrived() {
    // Cleared before reading the figures, so a report arriving now posts a new call.
    progressPosted_ = false;
    updateWindow();
}

void LibraryOpening::finish() {
    finished_ = true;
    delay_.stop();
    // The worker's last step was posting this call, so the join returns quickly.
    if (worker_.joinable()) worker_.join();
    updateWindow();
    emit finished();
}

void LibraryOpening::updateWindow() {
    if (finished_) {
        if (window_) {
            window_->close();
            delete window_.data();
        }
        engine_.reset();
        return;
    }
    const std::size_t total = total_;
    // The two counters are separate atomics and can disagree for a moment: done 5 with total 4 is
    // shown as 4 of 4.
    const std::size_t done = std::min<std::size_t>(done_, total);
    if (!window_) {
        // A window is made only when there is something to count, the delay has passed, the user
        // has not closed it and no earlier attempt failed.
        if (total == 0 || !delayPassed_ || closedByUser_ || windowFailed_) return;
        // An engine of its own: the application's is made once the library is open.
        engine_ = std::make_unique<QQmlEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(engine_.get(),
                                QUrl(QStringLiteral("qrc:/qt/qml/Kestu/Components/LibraryPreparationWindow.qml")));
        QObject* made = component.createWithInitialProperties(
            {{QStringLiteral("done"), int(done)}, {QStringLiteral("total"), int(total)}});
        auto* window = qobject_cast<QWindow*>(made);
        if (!window) {
            // The preparation goes on without it; standard error still has its progress.
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            delete made;
            engine_.reset();
            // Nothing is retried after a failed load.
            windowFailed_ = true;
            return;
        }
        // Keeps the QML engine from collecting the window; it is deleted explicitly on finish and
        // in the destructor.
        QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
        window_ = window;
        connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
            // A window closed by the user stays away until `activate`.
            if (!visible && !finished_) closedByUser_ = true;
        });
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
        }
        window->show();
        window->raise();
        window->requestActivate();
        return;
    }
    // Later calls only update the figures of the window already shown.
    window_->setProperty("done", int(done));
    window_->setProperty("total", int(total));
}

}  // namespace kestu
