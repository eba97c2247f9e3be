/*
 * Static helpers that QML calls around a sheet or alert. They read the window's focused item when
 * it opens, test whether an item lies inside another by walking its parents, and force the focus
 * back when it closes.
 */
#include "kestu/Components/FocusReturn.h"

#include <QQuickWindow>

namespace kestu {

QQuickItem* FocusReturn::activeFocusItem(QQuickItem* inWindowOf) {
    if (!inWindowOf || !inWindowOf->window()) return nullptr;
    return inWindowOf->window()->activeFocusItem();
}

bool FocusReturn::restore(QQuickItem* item) {
    if (!item || !item->window() || !item->isVisible() || !item->isEnabled()) return false;
    // Forcing the focus can still fail, so success is read back rather than assumed.
    item->forceActiveFocus(Qt::PopupFocusReason);
    return item->hasActiveFocus();
}

bool FocusReturn::isInside(QQuickItem* item, QQuickItem* ancestor) {
    for (QQuickItem* current = item; current; current = current->parentItem())
        if (current == ancestor) return true;
    return false;
}

} // namespace kestu
