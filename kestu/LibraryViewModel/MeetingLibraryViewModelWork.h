// For the view model's own source files only: the one way each of them runs a use case.
#pragma once

#include "kestu/LibraryViewModel/AsyncWork.h"
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"
#include "kestu/Model/MeetingFailure.h"

namespace kestu {

// Ends `operation` (when it still exists) with `error`, or as done without one.
inline void settle(PendingOperation* operation, std::exception_ptr error) {
    if (!operation) return;
    if (error) {
        operation->fail(error);
    } else {
        operation->succeed();
    }
}

// Fails `operation` for a request turned down as things stand, and returns it.
template <class Failure = MeetingFailure>
PendingOperation* refuse(PendingOperation* operation, Failure reason = MeetingFailure::invalidState()) {
    operation->fail(std::make_exception_ptr(std::move(reason)));
    return operation;
}

template <class Work, class OnSuccess, class OnFailure>
void MeetingLibraryViewModel::run(Work work, OnSuccess onSuccess, OnFailure onFailure) {
    runAsync(*pool_, this, std::move(work), std::move(onSuccess), std::move(onFailure));
}

} // namespace kestu
