#include "kestu/Components/FocusScroller.h"

#include <QKeyEvent>
#include <QQuickWindow>

#include <algorithm>

namespace kestu {
namespace {

bool isInside(QQuickItem* item, QQuickItem* ancestor) {
    for (QQuickItem* current = item; current; current = current->parentItem())
        if (current == ancestor) return true;
    return false;
}

bool reachedByTab(QQuickItem* item) {
    for (QQuickItem* current = item; current; current = current->parentItem()) {
        if (current->activeFocusOnTab()) return true;
        if (current->isFocusScope()) return false;
    }
    return false;
}

// The first (or last) Tab stop inside `item` that can take the focus, in the order of the tree.
QQuickItem* tabStopIn(QQuickItem* item, bool first) {
    if (!item->isVisible() || !item->isEnabled()) return nullptr;
    if (item->activeFocusOnTab()) return item;
    QList<QQuickItem*> children = item->childItems();
    if (!first) std::reverse(children.begin(), children.end());
    for (QQuickItem* child : children)
        if (QQuickItem* stop = tabStopIn(child, first)) return stop;
    return nullptr;
}

qreal number(const QQuickItem* item, const char* name) { return item->property(name).toReal(); }

// The scroll position along one axis that shows [start, end] (in the view's coordinates) within
// [low, high] of the view, kept between `minimum` and `maximum`: unchanged when the item is in
// sight already or fills the room, else moved by the least distance; an item longer than the room
// shows its start.
qreal positionShowing(qreal position, qreal start, qreal end, qreal low, qreal high, qreal minimum, qreal maximum) {
    qreal shift = 0;
    if (start <= low && end >= high) return position;  // it fills the room already
    if (start < low) shift = start - low;
    else if (end > high) shift = std::min(end - high, start - low);
    if (shift == 0) return position;
    return std::clamp(position + shift, minimum, std::max(minimum, maximum));
}

} // namespace

FocusScroller::FocusScroller(QObject* parent) : QObject(parent) {}

void FocusScroller::setScope(QQuickItem* scope) {
    scopeGiven_ = true;
    if (scope_ == scope) return;
    scope_ = scope;
    emit scopeChanged();
    if (completed_) followWindow();
}

void FocusScroller::setMargin(qreal margin) {
    if (margin_ == margin) return;
    margin_ = margin;
    emit marginChanged();
}

void FocusScroller::setTopInset(qreal inset) {
    if (topInset_ == inset) return;
    topInset_ = inset;
    emit insetsChanged();
}

void FocusScroller::setBottomInset(qreal inset) {
    if (bottomInset_ == inset) return;
    bottomInset_ = inset;
    emit insetsChanged();
}

void FocusScroller::componentComplete() {
    completed_ = true;
    if (!scopeGiven_) {
        scope_ = qobject_cast<QQuickItem*>(parent());
        emit scopeChanged();
    }
    followWindow();
}

void FocusScroller::followWindow() {
    disconnect(windowConnection_);
    disconnect(focusConnection_);
    if (window_) window_->removeEventFilter(this);
    window_ = nullptr;
    if (!scope_) return;
    // The scope may be shown in a window only later, or move to another.
    windowConnection_ = connect(scope_, &QQuickItem::windowChanged, this, &FocusScroller::followWindow);
    window_ = scope_->window();
    // Queued: the focused control learns why it got the focus, and a layout the move started
    // settles, before it is placed.
    if (window_) {
        focusConnection_ = connect(window_, &QQuickWindow::activeFocusItemChanged, this,
                                   &FocusScroller::revealFocusItem, Qt::QueuedConnection);
        window_->installEventFilter(this);
    }
}

bool FocusScroller::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && scope_) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
            const bool forward = key == Qt::Key_Tab && !(static_cast<QKeyEvent*>(event)->modifiers() & Qt::ShiftModifier);
            if (moveToNextRow(forward)) return true;
            orderListRows(scope_);
        }
    }
    return QObject::eventFilter(watched, event);
}

bool FocusScroller::moveToNextRow(bool forward) const {
    QQuickItem* focus = window_ ? window_->activeFocusItem() : nullptr;
    if (!focus || !isInside(focus, scope_)) return false;
    for (QQuickItem* list = focus; list; list = list->parentItem()) {
        if (list->inherits("QQuickItemView")) {
            auto* content = list->property("contentItem").value<QQuickItem*>();
            // A list that is one stop itself (its rows chosen with the arrow keys) is left as a whole.
            if (!content || list->activeFocusOnTab()) return false;
            const QPointF here = focus->mapToItem(content, QPointF(focus->width() / 2, focus->height() / 2));
            // The chain goes on inside the list, in the direction of the key: nothing to make.
            if (QQuickItem* next = focus->nextItemInFocusChain(forward); next && next != focus && isInside(next, list)) {
                const QPointF there = next->mapToItem(content, QPointF(next->width() / 2, next->height() / 2));
                const bool after = there.y() != here.y() ? there.y() > here.y() : there.x() > here.x();
                if (after == forward) return false;
            }
            int row = -1;
            QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, here.x()), Q_ARG(qreal, here.y()));
            const int target = row + (forward ? 1 : -1);
            if (row < 0 || target < 0 || target >= list->property("count").toInt()) return false;
            // The next row, made by bringing it into the view when the list has not made it yet.
            QQuickItem* next = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, next), Q_ARG(int, target));
            if (!next) {
                constexpr int contain = 4;  // ListView.Contain
                QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, target), Q_ARG(int, contain));
                QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, next), Q_ARG(int, target));
            }
            QQuickItem* stop = next ? tabStopIn(next, forward) : nullptr;
            if (!stop) return false;
            stop->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
        if (list == scope_) return false;
    }
    return false;
}

void FocusScroller::orderListRows(QQuickItem* item) const {
    if (item->inherits("QQuickItemView")) {
        if (auto* content = item->property("contentItem").value<QQuickItem*>()) {
            QList<QQuickItem*> rows = content->childItems();
            std::stable_sort(rows.begin(), rows.end(), [](const QQuickItem* a, const QQuickItem* b) {
                return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
            });
            for (qsizetype i = 1; i < rows.size(); ++i) {
                if (content->childItems().indexOf(rows[i]) < content->childItems().indexOf(rows[i - 1]))
                    rows[i]->stackAfter(rows[i - 1]);
            }
        }
    }
    for (QQuickItem* child : item->childItems()) orderListRows(child);
}

void FocusScroller::revealFocusItem() {
    if (!window_) return;
    QQuickItem* item = window_->activeFocusItem();
    for (const auto& connection : std::as_const(followConnections_)) disconnect(connection);
    followConnections_.clear();
    // Only what the keyboard reaches: a Tab stop, or the item a Tab stop that is a focus scope (a
    // list) hands its focus to. A click has shown its target already, and moving the view under
    // the pointer would spoil a text selection it starts.
    if (!reachedByTab(item)) return;
    const QVariant reason = item->property("focusReason");
    if (reason.isValid() && reason.toInt() == Qt::MouseFocusReason) return;
    reveal(item);
    // A list places a far row by the sizes it guessed for the rows before it, and moves it once
    // those are laid out: while the item keeps the focus, a move of it or of a row holding it
    // (not a scroll) shows it again.
    for (QQuickItem* ancestor = item; ancestor && ancestor != scope_; ancestor = ancestor->parentItem()) {
        QQuickItem* parent = ancestor->parentItem();
        if (parent && parent->inherits("QQuickFlickable") && parent->property("contentItem").value<QQuickItem*>() == ancestor)
            continue;
        for (auto signal : {&QQuickItem::yChanged, &QQuickItem::heightChanged})
            followConnections_.append(connect(ancestor, signal, this, &FocusScroller::revealAgain, Qt::QueuedConnection));
    }
}

void FocusScroller::revealAgain() {
    if (window_ && !followConnections_.isEmpty()) reveal(window_->activeFocusItem());
}

void FocusScroller::reveal(QQuickItem* item) {
    if (!item || !scope_ || !isInside(item, scope_)) return;
    QQuickItem* target = item;
    // A list holding the focus draws it on its current row.
    if (item->inherits("QQuickItemView")) {
        if (auto* current = item->property("currentItem").value<QQuickItem*>()) target = current;
    }
    QRectF rect = QRectF(0, 0, target->width(), target->height()).adjusted(-margin_, -margin_, margin_, margin_);
    for (QQuickItem* ancestor = target->parentItem(); ancestor; ancestor = ancestor->parentItem()) {
        if (ancestor->inherits("QQuickFlickable")) {
            if (ancestor->inherits("QQuickItemView")) showRow(ancestor, target);
            scrollToShow(ancestor, target->mapRectToItem(ancestor, rect));
            // An outer view shows what this one shows of the item, where it is now.
            rect = target->mapRectToItem(ancestor, rect).intersected(QRectF(0, 0, ancestor->width(), ancestor->height()));
            target = ancestor;
        }
        if (ancestor == scope_) break;
    }
}

void FocusScroller::showRow(QQuickItem* list, QQuickItem* item) const {
    auto* content = list->property("contentItem").value<QQuickItem*>();
    if (!content || !isInside(item, content) || item == content) return;
    QQuickItem* delegate = item;
    while (delegate->parentItem() != content) delegate = delegate->parentItem();
    // The row's index: the current row's, a delegate's own, else the one at its place.
    int row = -1;
    if (delegate == list->property("currentItem").value<QQuickItem*>()) {
        row = list->property("currentIndex").toInt();
    } else if (const QVariant index = delegate->property("index"); index.isValid()) {
        row = index.toInt();
    } else {
        const QPointF centre = delegate->mapToItem(content, QPointF(delegate->width() / 2, delegate->height() / 2));
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, centre.x()), Q_ARG(qreal, centre.y()));
    }
    constexpr int contain = 4;  // ListView.Contain
    if (row >= 0) QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, contain));
}

void FocusScroller::scrollToShow(QQuickItem* flickable, QRectF rect) const {
    const qreal width = flickable->width();
    const qreal height = flickable->height();
    const qreal contentX = number(flickable, "contentX");
    const qreal contentY = number(flickable, "contentY");
    const qreal x = positionShowing(contentX, rect.left(), rect.right(), 0, width,
                                    number(flickable, "originX") - number(flickable, "leftMargin"),
                                    number(flickable, "originX") + number(flickable, "contentWidth") +
                                        number(flickable, "rightMargin") - width);
    const qreal y = positionShowing(contentY, rect.top(), rect.bottom(), topInset_, height - bottomInset_,
                                    number(flickable, "originY") - number(flickable, "topMargin"),
                                    number(flickable, "originY") + number(flickable, "contentHeight") +
                                        number(flickable, "bottomMargin") - height);
    if (x == contentX && y == contentY) return;
    // A flick under way would carry the view off again.
    QMetaObject::invokeMethod(flickable, "cancelFlick");
    if (x != contentX) flickable->setProperty("contentX", x);
    if (y != contentY) flickable->setProperty("contentY", y);
}

} // namespace kestu
