/*
 * Completes the operation once: the first call stores a result or an error and emits finished, and
 * any later call returns at once.
 */
#include "kestu/LibraryViewModel/PendingOperation.h"

#include "kestu/Model/FailureWrapping.h"

namespace kestu {

void PendingOperation::succeed(QVariant value) {
    if (isFinished_) return;
    isFinished_ = true;
    result_ = std::move(value);
    emit finished();
}

void PendingOperation::fail(const QString& message) {
    if (isFinished_) return;
    isFinished_ = true;
    failed_ = true;
    error_ = message;
    emit finished();
}

void PendingOperation::fail(std::exception_ptr error) {
    if (isFinished_) return;
    // Stored before the text overload emits finished, so handlers of that signal already see
    // exception().
    exception_ = error;
    fail(QString::fromStdString(errorDescription(error)));
}

} // namespace kestu
