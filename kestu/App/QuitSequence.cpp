#include "kestu/App/QuitSequence.h"

// Qt's `forever` keyword macro would break a name in the Ollama client's headers.
#ifdef forever
#undef forever
#endif
#include "kestu/AI/OllamaProvider.h"
#include "kestu/LibraryViewModel/PendingOperation.h"
#include "kestu/LibraryViewModel/AsyncWork.h"

#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <stop_token>
#include <thread>

namespace kestu {

DelayScheduler timerScheduler(QObject* context) {
    QPointer<QObject> guard(context);
    return [guard](std::chrono::milliseconds delay, std::function<void()> call) {
        if (!guard) return;
        QTimer::singleShot(delay, Qt::PreciseTimer, guard.data(), std::move(call));
    };
}

std::shared_future<void> releaseResourcesWithin(std::shared_ptr<AIResourceReleasing> releaser, std::chrono::milliseconds bound,
                            const DelayScheduler& schedule, QObject* context, std::function<void()> done) {
    struct Race {
        std::stop_source stop;
        bool finished = false;  // GUI thread only
        std::function<void()> done;
    };
    auto race = std::make_shared<Race>();
    race->done = std::move(done);
    // The first of the two ends the race on the GUI thread and asks the release to stop.
    auto finish = [race] {
        if (race->finished) return;
        race->finished = true;
        race->stop.request_stop();
        if (race->done) race->done();
    };
    QPointer<QObject> guard(context);
    std::promise<void> ended;
    std::shared_future<void> workerEnded = ended.get_future().share();
    // Not Qt's global pool: the application object waits for that pool when it goes away.
    std::thread([releaser = std::move(releaser), token = race->stop.get_token(), guard, finish,
                 ended = std::move(ended)]() mutable {
        try {
            releaser->releaseResources(token);
        } catch (...) {
            // The releaser reports nothing; a failure to unload does not stop the quit.
        }
        // The context is only looked at on its own thread.
        postTo(guard, [finish](QObject*) { finish(); });
        ended.set_value();
    }).detach();
    schedule(bound, finish);
    return workerEnded;
}

// --- Delegate --------------------------------------------------------------------------------

KestuAppDelegate::KestuAppDelegate(std::shared_ptr<QuitConfirmationAsking> confirmation, QObject* parent)
    : QObject(parent), confirmation_(std::move(confirmation)) {}

TerminateReply KestuAppDelegate::applicationShouldTerminate(ApplicationTerminator& sender) {
    const std::shared_ptr<TerminationPreparing> coordinator = coordinator_.lock();
    if (!coordinator) return TerminateReply::now;
    // A quit being prepared, or the question already on screen: the first request decides.
    if (isPreparingTermination_ || isAskingToQuit_) return TerminateReply::later;

    QPointer<ApplicationTerminator> replyTo(&sender);
    if (coordinator->recordingSession().hasRecordingMeeting() && confirmation_) {
        isAskingToQuit_ = true;
        QPointer<KestuAppDelegate> self(this);
        confirmation_->ask([self, replyTo](bool stopAndQuit) {
            if (!self) return;
            self->isAskingToQuit_ = false;
            if (!stopAndQuit) {
                // Refused: the request ends as if it had been cancelled at once.
                if (replyTo) replyTo->replyToApplicationShouldTerminate(false);
                return;
            }
            const auto coordinator = self->coordinator_.lock();
            if (!coordinator) {
                if (replyTo) replyTo->replyToApplicationShouldTerminate(true);
                return;
            }
            self->isPreparingTermination_ = true;
            self->prepareTermination(coordinator, replyTo);
        });
        return TerminateReply::later;
    }

    isPreparingTermination_ = true;
    // Started after the reply, as a task of the event loop.
    QMetaObject::invokeMethod(
        this, [this, coordinator, replyTo] { prepareTermination(coordinator, replyTo); }, Qt::QueuedConnection);
    return TerminateReply::later;
}

void KestuAppDelegate::prepareTermination(std::shared_ptr<TerminationPreparing> coordinator,
                                          QPointer<ApplicationTerminator> sender) {
    QPointer<KestuAppDelegate> self(this);
    auto release = [self, coordinator, sender] {
        coordinator->prepareForTermination([sender] {
            if (sender) sender->replyToApplicationShouldTerminate(true);
        });
    };
    RecordingSessionControl& session = coordinator->recordingSession();
    // The recording may have ended by itself since the question.
    if (!session.hasRecordingMeeting()) {
        release();
        return;
    }
    PendingOperation* stop = session.stopMeeting();
    auto onStopped = [self, sender, release, stop = QPointer<PendingOperation>(stop)] {
        const bool stopped = stop && !stop->failed() && stop->result().toBool();
        if (!stopped) {
            if (self) self->isPreparingTermination_ = false;
            if (sender) sender->replyToApplicationShouldTerminate(false);
            return;
        }
        release();
    };
    if (stop->isFinished()) {
        onStopped();
    } else {
        connect(stop, &PendingOperation::finished, this, onStopped, Qt::SingleShotConnection);
    }
}

void KestuAppDelegate::applicationWillTerminate() {
    if (const auto coordinator = coordinator_.lock()) coordinator->stopOwnedServer();
}

// --- Terminator ------------------------------------------------------------------------------

ApplicationTerminator::ApplicationTerminator(KestuAppDelegate& delegate, std::function<void()> terminate,
                                             QObject* parent)
    : QObject(parent), delegate_(delegate), terminate_(std::move(terminate)) {}

void ApplicationTerminator::requestTermination() {
    if (isTerminating_) return;
    // Open before asking: a delegate may reply before it returns.
    const bool wasPending = isReplyPending_;
    isReplyPending_ = true;
    switch (delegate_.applicationShouldTerminate(*this)) {
        case TerminateReply::now:
            isReplyPending_ = false;
            terminateNow();
            break;
        case TerminateReply::cancel:
            isReplyPending_ = wasPending;
            break;
        case TerminateReply::later:
            break;
    }
}

void ApplicationTerminator::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!isReplyPending_ || isTerminating_) return;
    isReplyPending_ = false;
    if (shouldTerminate) terminateNow();
}

void ApplicationTerminator::terminateNow() {
    isTerminating_ = true;
    delegate_.applicationWillTerminate();
    if (terminate_) terminate_();
}

}  // namespace kestu
