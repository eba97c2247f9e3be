// Runs a blocking call on a worker thread and hands its outcome back to the thread of a QObject.
// The outcome is dropped when that object is gone by then, so a closed window never receives the
// result of work it started.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace kestu {

// Posts `call` to `context`'s thread; it runs only if `context` still exists there. Safe from any
// thread, also while `context` is being destroyed on its own thread: the pointer is only read on
// that thread.
template <class Context, class Call>
void postTo(const QPointer<Context>& context, Call call) {
    QObject* anchor = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        anchor,
        [context, call = std::move(call)]() mutable {
            if (context) call(context.data());
        },
        Qt::QueuedConnection);
}

// `work` runs on `pool`; then, on the context's thread, `onSuccess(result)` (or `onSuccess()` for
// void work) or `onFailure(std::exception_ptr)`. Must be called on the context's thread.
template <class Context, class Work, class OnSuccess, class OnFailure>
void runAsync(QThreadPool& pool, Context* context, Work work, OnSuccess onSuccess, OnFailure onFailure) {
    QPointer<Context> guard(context);
    pool.start([guard, work = std::move(work), onSuccess = std::move(onSuccess),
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
