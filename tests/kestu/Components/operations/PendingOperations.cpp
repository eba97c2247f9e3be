/*
 * Creates PendingOperation objects for QML tests and finishes them on request or after a delay.
 * Each is handed to JavaScript ownership, so the engine may delete it; the delayed path therefore
 * reaches it only through a QPointer.
 */
#include "PendingOperations.h"

#include <QJSEngine>
#include <QPointer>
#include <QTimer>

namespace kestu::test {

kestu::PendingOperation* PendingOperations::make() {
    auto* operation = new kestu::PendingOperation();
    QJSEngine::setObjectOwnership(operation, QJSEngine::JavaScriptOwnership);
    return operation;
}

void PendingOperations::succeed(kestu::PendingOperation* operation) {
    // A null operation from QML is ignored.
    if (operation != nullptr) operation->succeed();
}

kestu::PendingOperation* PendingOperations::makeSucceedingAfter(int milliseconds) {
    kestu::PendingOperation* operation = make();
    // The timer belongs to this singleton. The QPointer is null if the operation was deleted
    // first, and then nothing is done.
    QTimer::singleShot(milliseconds, this, [target = QPointer<kestu::PendingOperation>(operation)] {
        if (target) target->succeed();
    });
    return operation;
}

} // namespace kestu::test
