// What QML holds for an operation that finishes later: QML cannot wait on a C++ future, so an
// action hands back this object and the view reacts to its finished signal.
//
// What its outcome means, for every operation of the view models:
// - It succeeds when what was asked was done (or was already so: stopping with nothing recording,
//   loading a library that loads already). `result` is what the method names, or nothing.
// - It fails when what was asked was not done: refused as things stand (nothing selected, the
//   meeting busy, an id that names nothing) or failed in its use case. `error` says why and
//   `exception()` holds the failure itself.
// Whether a failure is also shown (the window's alert, a meeting's transcription or summary error)
// is each method's own business, written beside it; the operation fails either way, so a caller
// that waits for an action can always tell that it did not happen.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <exception>

namespace kestu {

class PendingOperation final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isFinished READ isFinished NOTIFY finished)
    Q_PROPERTY(bool failed READ failed NOTIFY finished)
    Q_PROPERTY(QVariant result READ result NOTIFY finished)
    Q_PROPERTY(QString error READ error NOTIFY finished)

public:
    explicit PendingOperation(QObject* parent = nullptr) : QObject(parent) {}

    bool isFinished() const { return isFinished_; }
    bool failed() const { return failed_; }
    QVariant result() const { return result_; }
    QString error() const { return error_; }

    // The failure as it was thrown, for C++ callers that need its type; null unless the
    // operation failed through fail(std::exception_ptr).
    std::exception_ptr exception() const { return exception_; }

    // The first completion wins; later ones are ignored.
    void succeed(QVariant value = {});
    void fail(const QString& message);
    // Fails with the error's description as text, keeping the error itself.
    void fail(std::exception_ptr error);

signals:
    void finished();

private:
    bool isFinished_ = false;
    bool failed_ = false;
    QVariant result_;
    QString error_;
    std::exception_ptr exception_;
};

} // namespace kestu
