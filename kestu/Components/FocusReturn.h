// Where the keyboard goes when a sheet, popover or alert opens and closes. Qt Quick gives the
// focus back to the window's content (the last focused field behind a sheet, the library's
// search field among them) when a popup closes; a sheet or alert instead remembers the item that
// had the focus when it opened and gives the focus back to it.
#pragma once

#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace kestu {

class FocusReturn : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The item with the active focus in the window of `inWindowOf`; null without one.
    Q_INVOKABLE static QQuickItem* activeFocusItem(QQuickItem* inWindowOf);
    // Gives the active focus to `item` when it can still take it (it exists, is in a window, is
    // visible and enabled); returns whether it did.
    Q_INVOKABLE static bool restore(QQuickItem* item);
    // Whether `item` is `ancestor` or lies inside it.
    Q_INVOKABLE static bool isInside(QQuickItem* item, QQuickItem* ancestor);
};

} // namespace kestu
