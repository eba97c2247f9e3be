// Makes the real kestu::PendingOperation for QML tests, as a view model's invokable returns it.
#pragma once

#include "kestu/LibraryViewModel/PendingOperation.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kestu::test {

class PendingOperations : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // A new operation owned by JavaScript, finished later by succeed().
    Q_INVOKABLE kestu::PendingOperation* make();
    Q_INVOKABLE void succeed(kestu::PendingOperation* operation);
    // A new operation owned by JavaScript that succeeds by itself after `milliseconds`; the caller
    // need not keep it.
    Q_INVOKABLE kestu::PendingOperation* makeSucceedingAfter(int milliseconds);
};

} // namespace kestu::test
