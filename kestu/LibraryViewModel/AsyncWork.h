// Runs a blocking call on a worker thread and hands its outcome back to the thread of a QObject.
// The outcome is dropped when that object is gone by then, so a closed window never receives the
// result of work it started.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QRunnable>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace kestu {

// ThreadSanitizer cannot see Qt's own locks (Qt is not built for it): everything a closure carries
// through Qt's event queue or thread pool would look like a race between the thread that made it
// and the thread that runs it. Under ThreadSanitizer the closure travels in an object of ours that
// is complete before the hand-over is announced to the sanitizer; the queue and the pool are Qt's
// as in every other build.
namespace handover {
#if defined(__SANITIZE_THREAD__)
template <class Call>
class Delivery final : public QObject {
public:
    Delivery(QObject* receiver, Call call) : receiver_(receiver), call_(std::move(call)) {}
    bool event(QEvent* event) override {
        __tsan_acquire(this);  // before the event is read: it was made on the posting thread
        if (event->type() != QEvent::User) return QObject::event(event);
        if (receiver_) call_();  // as a queued call: nothing once the receiver is gone
        deleteLater();
        return true;
    }

private:
    QPointer<QObject> receiver_;
    Call call_;
};

template <class Call>
class Task final : public QRunnable {
public:
    explicit Task(Call call) : call_(std::move(call)) {}
    void run() override {
        __tsan_acquire(this);
        call_();
    }

private:
    Call call_;
};
#endif
}  // namespace handover

// Runs `call` on `receiver`'s thread, from any thread: a queued call, dropped when `receiver` is
// destroyed first.
template <class Call>
void postToThreadOf(QObject* receiver, Call call) {
#if defined(__SANITIZE_THREAD__)
    auto* delivery = new handover::Delivery<Call>(receiver, std::move(call));
    delivery->moveToThread(receiver->thread());
    auto* event = new QEvent(QEvent::User);
    __tsan_release(delivery);
    QCoreApplication::postEvent(delivery, event);
#else
    QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
#endif
}

// Runs `call` on one of `pool`'s threads.
template <class Call>
void startOn(QThreadPool& pool, Call call) {
#if defined(__SANITIZE_THREAD__)
    auto* task = new handover::Task<Call>(std::move(call));
    __tsan_release(task);
    pool.start(task);
#else
    pool.start(std::move(call));
#endif
}

// Posts `call` to `context`'s thread; it runs only if `context` still exists there. Safe from any
// thread, also while `context` is being destroyed on its own thread: the pointer is only read on
// that thread.
template <class Context, class Call>
void postTo(const QPointer<Context>& context, Call call) {
    postToThreadOf(QCoreApplication::instance(), [context, call = std::move(call)]() mutable {
        if (context) call(context.data());
    });
}

// `work` runs on `pool`; then, on the context's thread, `onSuccess(result)` (or `onSuccess()` for
// void work) or `onFailure(std::exception_ptr)`. Must be called on the context's thread.
template <class Context, class Work, class OnSuccess, class OnFailure>
void runAsync(QThreadPool& pool, Context* context, Work work, OnSuccess onSuccess, OnFailure onFailure) {
    QPointer<Context> guard(context);
    startOn(pool, [guard, work = std::move(work), onSuccess = std::move(onSuccess),
                   onFailure = std::move(onFailure)]() mutable {
        using Result = std::invoke_result_t<Work&>;
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                postTo(guard, [onSuccess = std::move(onSuccess)](Context*) mutable { onSuccess(); });
            } else {
                Result result = work();
                postTo(guard, [onSuccess = std::move(onSuccess), result = std::move(result)](Context*) mutable {
                    onSuccess(std::move(result));
                });
            }
        } catch (...) {
            postTo(guard, [onFailure = std::move(onFailure), error = std::current_exception()](Context*) mutable {
                onFailure(error);
            });
        }
    });
}

} // namespace kestu
