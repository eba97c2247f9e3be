#include "kestu/Components/FocusScroller.h"

#include <QQuickWindow>

#include <algorithm>

namespace kestu {
namespace {

bool isInside(QQuickItem* item, QQuickItem* ancestor) {
    for (QQuickItem* current = item; current; current = current->parentItem())
        if (current == ancestor) return true;
    return false;
}

qreal number(const QQuickItem* item, const char* name) { return item->property(name).toReal(); }

// The scroll position along one axis that shows [start, end] (in the view's coordinates) within
// [low, high] of the view, kept between `minimum` and `maximum`: unchanged when the item is in
// sight already or fills the room, else moved by the least distance; an item longer than the room
// shows its start.
qreal positionShowing(qreal position, qreal start, qreal end, qreal low, qreal high, qreal minimum, qreal maximum) {
    qreal shift = 0;
    if (start <= low && end >= high) shift = 0;  // it fills the room already
    else if (start < low) shift = start - low;
    else if (end > high) shift = std::min(end - high, start - low);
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
    window_ = nullptr;
    if (!scope_) return;
    // The scope may be shown in a window only later, or move to another.
    windowConnection_ = connect(scope_, &QQuickItem::windowChanged, this, &FocusScroller::followWindow);
    window_ = scope_->window();
    // Queued: the focused control learns why it got the focus, and a layout the move started
    // settles, before it is placed.
    if (window_)
        focusConnection_ = connect(window_, &QQuickWindow::activeFocusItemChanged, this,
                                   &FocusScroller::revealFocusItem, Qt::QueuedConnection);
}

void FocusScroller::revealFocusItem() {
    if (!window_) return;
    QQuickItem* item = window_->activeFocusItem();
    // Only what the keyboard reaches: a click has shown its target already, and moving the view
    // under the pointer would spoil a text selection it starts.
    if (!item || !item->activeFocusOnTab()) return;
    const QVariant reason = item->property("focusReason");
    if (reason.isValid() && reason.toInt() == Qt::MouseFocusReason) return;
    reveal(item);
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
            scrollToShow(ancestor, target->mapRectToItem(ancestor, rect));
            // An outer view shows what this one shows of the item, where it is now.
            rect = target->mapRectToItem(ancestor, rect).intersected(QRectF(0, 0, ancestor->width(), ancestor->height()));
            target = ancestor;
        }
        if (ancestor == scope_) break;
    }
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
