// Opening the library at start: the database opens on a worker thread while the event loop runs,
// so that a long step of it (the search texts of a library made before they were kept, written
// once) can be shown. When that step is still running a second after the open began, a small
// window says what Kestu is doing and how far it is; it goes away when the open ends, and the
// start goes on to the library window as usual. A quick open shows nothing.
#pragma once

#include "kestu/Storage/AppDatabase.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

class QQmlEngine;
class QWindow;

namespace kestu {

class LibraryOpening final : public QObject {
    Q_OBJECT
public:
    // Opens the database, telling the progress of its long step to the function it is given.
    using Open = std::function<std::shared_ptr<AppDatabase>(const SearchTextFillProgress&)>;

    explicit LibraryOpening(Open open, std::chrono::milliseconds windowDelay = std::chrono::seconds(1),
                            QObject* parent = nullptr);
    // Waits for the worker thread when the open still runs.
    ~LibraryOpening() override;

    // Starts the open; `finished` follows on this object's thread. Once only.
    void start();
    // Starts the open and runs the event loop until it has ended: the database, or the open's
    // failure thrown again.
    std::shared_ptr<AppDatabase> run();

    bool isFinished() const { return finished_; }
    // After `finished`: the database, or the open's failure thrown again.
    std::shared_ptr<AppDatabase> result() const;

    // The progress window while it is shown; null otherwise.
    QWindow* window() const;

    // A later launch asked for a window: the progress window comes forward (at once, when the
    // long step runs), also after the user closed it.
    void activate();

signals:
    void finished();

private:
    void progressArrived();
    void finish();
    void updateWindow();

    Open open_;
    QTimer delay_;
    std::thread worker_;
    // Written by the database's writer thread, read on this one.
    std::atomic<std::size_t> done_{0};
    std::atomic<std::size_t> total_{0};
    std::atomic<bool> progressPosted_{false};
    std::shared_ptr<AppDatabase> database_;
    std::exception_ptr failure_;
    bool started_ = false;
    bool finished_ = false;
    bool delayPassed_ = false;
    bool closedByUser_ = false;
    bool windowFailed_ = false;
    std::unique_ptr<QQmlEngine> engine_;
    QPointer<QWindow> window_;
};

}  // namespace kestu
