// What every action of a settings view model does around its use case. The view model refuses a
// request while any of its actions runs, or when the model it names cannot take it (with an
// operation that has already failed, saying why), marks the action under way, and `run`s it. The
// use case runs on the view model's own thread pool; back on the GUI thread its result goes to
// `succeeded` and the action's analytics event is recorded, or its error goes to `failed`, where
// the view model keeps the error's text for the views; either way `end(finish)` follows, which
// clears the mark and calls `finish()` to finish the operation the action returned: succeeded, or
// failed with the use case's error, as every operation of the view models means (PendingOperation).
#pragma once

#include "kestu/LibraryViewModel/PendingOperation.h"
#include "kestu/Workflow/Analytics.h"
#include "kestu/LibraryViewModel/AsyncWork.h"

#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace kestu {

class SettingsActions {
public:
    // `viewModel` receives the outcomes: one that is gone by then drops them.
    explicit SettingsActions(QObject* viewModel) : viewModel_(viewModel) {}

    // The answer to a request refused as things stand: nothing was asked of a use case.
    static PendingOperation* refused(const std::string& reason) {
        auto* operation = new PendingOperation;
        operation->fail(std::make_exception_ptr(std::runtime_error(reason)));
        return operation;
    }
    static PendingOperation* refusedWhileBusy() {
        return refused("Another settings change is under way; try again once it has finished");
    }

    // Returns the action's operation; the caller owns it. Without `successEvent` nothing is
    // recorded.
    template <class Work, class Succeeded, class Failed, class End>
    PendingOperation* run(Work work, Succeeded succeeded, Failed failed, End end, const char* successEvent = nullptr) {
        auto* operation = new PendingOperation;
        const QPointer<PendingOperation> pending(operation);
        auto finish = [pending] {
            if (pending) pending->succeed();
        };
        auto succeed = [succeeded = std::move(succeeded), end, finish, successEvent](auto... result) mutable {
            succeeded(std::move(result)...);
            if (successEvent) sharedAnalytics()->capture(successEvent);
            end(finish);
        };
        auto fail = [failed = std::move(failed), end, pending](std::exception_ptr error) mutable {
            failed(error);
            end([pending, error] {
                if (pending) pending->fail(error);
            });
        };
        using Result = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<Result>) {
            runOnPool(std::move(work), [succeed = std::move(succeed)]() mutable { succeed(); }, std::move(fail));
        } else {
            runOnPool(std::move(work), [succeed = std::move(succeed)](Result result) mutable { succeed(std::move(result)); },
                      std::move(fail));
        }
        return operation;
    }

    // `work` on the pool, then `onSuccess(result)` or `onFailure(error)` on the GUI thread: a step
    // of an action.
    template <class Work, class OnSuccess, class OnFailure>
    void runOnPool(Work work, OnSuccess onSuccess, OnFailure onFailure) {
        runAsync(pool_, viewModel_, std::move(work), std::move(onSuccess), std::move(onFailure));
    }

private:
    QObject* viewModel_;
    // The view model keeps this as its last member, so the pool is destroyed first: running work
    // finishes before the view model's fields go.
    QThreadPool pool_;
};

}  // namespace kestu
