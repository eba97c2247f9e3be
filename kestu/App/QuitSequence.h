// Quitting: every quit path (the Quit command, Ctrl+Q, SIGINT/SIGTERM/SIGHUP) asks one
// `ApplicationTerminator`, which asks `KestuAppDelegate` whether to terminate now, cancel, or
// later. While a meeting records the delegate asks the user first; a deferred quit waits until the
// recording is stopped and transcribed, the loaded language models are released (at most one
// second) and the launched language-model server is stopped. Everything here runs on the GUI
// thread; nothing blocks it.
#pragma once

#include "kestu/RecordingControl/RecordingSessionControl.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace kestu {

class AIResourceReleasing;
class PendingOperation;

// What the quit sequence needs of the application's coordinator.
class TerminationPreparing {
public:
    virtual ~TerminationPreparing() = default;
    virtual RecordingSessionControl& recordingSession() = 0;
    // Releases the loaded language models (bounded) and stops the owned server; `done` runs on
    // the GUI thread afterwards.
    virtual void prepareForTermination(std::function<void()> done) = 0;
    virtual void stopOwnedServer() = 0;
};

// Waits for an amount of time, then calls back on the GUI thread. The application uses a
// precise timer; tests fire the callbacks themselves.
using DelayScheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
DelayScheduler timerScheduler(QObject* context);

// Runs `releaser->releaseResources` on a worker thread of its own. `done` runs once on the GUI
// thread, when the release has ended or when `bound` has passed, whichever comes first; the
// release is then asked to stop. A release that ignores the request is left to finish by itself:
// the quit does not wait for it. The result is ready once the worker has ended.
std::shared_future<void> releaseResourcesWithin(std::shared_ptr<AIResourceReleasing> releaser, std::chrono::milliseconds bound,
                            const DelayScheduler& schedule, QObject* context, std::function<void()> done);

// "Stop recording and quit?" — answered with true for "Stop and Quit". Shown without a nested
// event loop; the answer arrives later.
class QuitConfirmationAsking {
public:
    virtual ~QuitConfirmationAsking() = default;
    virtual void ask(std::function<void(bool stopAndQuit)> answer) = 0;
};

enum class TerminateReply { now, cancel, later };

class ApplicationTerminator;

class KestuAppDelegate final : public QObject {
    Q_OBJECT
public:
    explicit KestuAppDelegate(std::shared_ptr<QuitConfirmationAsking> confirmation, QObject* parent = nullptr);

    // Held weakly: the application owns the coordinator.
    void setCoordinator(std::weak_ptr<TerminationPreparing> coordinator) { coordinator_ = std::move(coordinator); }
    bool isPreparingTermination() const { return isPreparingTermination_; }
    bool isAskingToQuit() const { return isAskingToQuit_; }

    TerminateReply applicationShouldTerminate(ApplicationTerminator& sender);
    void applicationWillTerminate();

private:
    void prepareTermination(std::shared_ptr<TerminationPreparing> coordinator, QPointer<ApplicationTerminator> sender);

    std::weak_ptr<TerminationPreparing> coordinator_;
    std::shared_ptr<QuitConfirmationAsking> confirmation_;
    bool isPreparingTermination_ = false;
    bool isAskingToQuit_ = false;
};

// The application's side of quitting: asks the delegate, keeps a deferred request open until
// the delegate replies, and ends the process once the answer is yes.
class ApplicationTerminator final : public QObject {
    Q_OBJECT
public:
    // `terminate` ends the process (the application flushes analytics and exits without tearing
    // the service graph down).
    ApplicationTerminator(KestuAppDelegate& delegate, std::function<void()> terminate, QObject* parent = nullptr);

    bool isTerminating() const { return isTerminating_; }
    bool isReplyPending() const { return isReplyPending_; }

public slots:
    void requestTermination();
    void replyToApplicationShouldTerminate(bool shouldTerminate);

private:
    void terminateNow();

    KestuAppDelegate& delegate_;
    std::function<void()> terminate_;
    bool isReplyPending_ = false;
    bool isTerminating_ = false;
};

}  // namespace kestu
