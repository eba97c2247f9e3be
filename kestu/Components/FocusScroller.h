// Keeps the control with the keyboard focus in sight. Declared inside a view, it watches the
// window's focus: whenever the focus moves onto a Tab stop inside `scope` (by default the item it
// is declared in), other than by a click, every Flickable between that item and the scope (a
// ScrollView's, a ListView, a plain Flickable), innermost first, scrolls just far enough to show
// the item whole with its focus ring, and no further than its content allows. A list that holds the focus itself (its selected
// row drawing the ring) shows its current row.
//
//     ScrollView { …; FocusScroller {} }
//     ListView { id: list; … }
//     FocusScroller { scope: list; topInset: 50 }   // a band of 50 px covers the list's top
//
// Without this a Tab stop below the visible part of a scroll view takes the keyboard unseen, and
// Space there acts on a control the user cannot see.
//
// Tab follows the order of the items in the tree, and a list's rows are in the order it made
// them: once it has scrolled, rows it made again come after the others, and Tab jumped about and
// left rows out. And a list makes the rows beyond its edges only a moment after it moved, so a
// quick Tab from its last row made left the list (or came round to its top) with rows still to
// come. So before a Tab or Shift+Tab goes on: when the next stop would lie outside the list that
// holds the focus, or come round, while rows remain, the focus moves to the first stop of the
// next row (the last of the row before); otherwise the rows of every list in the scope are put
// back in the order they are shown and Tab goes on as usual.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

namespace kestu {

class FocusScroller : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The item whose focused descendants are kept in sight; the item the scroller is declared in
    // unless set.
    Q_PROPERTY(QQuickItem* scope READ scope WRITE setScope NOTIFY scopeChanged)
    // Space kept round the focused item, enough for its ring (px).
    Q_PROPERTY(qreal margin READ margin WRITE setMargin NOTIFY marginChanged)
    // Parts of each scrolled view covered by something drawn over it (an edge blur), which do not
    // count as in sight (px).
    Q_PROPERTY(qreal topInset READ topInset WRITE setTopInset NOTIFY insetsChanged)
    Q_PROPERTY(qreal bottomInset READ bottomInset WRITE setBottomInset NOTIFY insetsChanged)

public:
    explicit FocusScroller(QObject* parent = nullptr);

    QQuickItem* scope() const { return scope_; }
    void setScope(QQuickItem* scope);
    qreal margin() const { return margin_; }
    void setMargin(qreal margin);
    qreal topInset() const { return topInset_; }
    void setTopInset(qreal inset);
    qreal bottomInset() const { return bottomInset_; }
    void setBottomInset(qreal inset);

    // Scrolls `item` into sight as a focus change onto it does; nothing when it lies outside the
    // scope.
    Q_INVOKABLE void reveal(QQuickItem* item);

    void classBegin() override {}
    void componentComplete() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void scopeChanged();
    void marginChanged();
    void insetsChanged();

private:
    void followWindow();
    void revealFocusItem();
    void revealAgain();
    void orderListRows(QQuickItem* item) const;
    // Moves the focus into the list's next (or previous) row when Tab would leave the list or come
    // round to its top while rows remain; whether it did.
    bool moveToNextRow(bool forward) const;
    // Has the list lay out and show the row holding `item` (a list only estimates the place of
    // the rows it has not made, and moves them once it has).
    void showRow(QQuickItem* list, QQuickItem* item) const;
    // Scrolls `flickable` so that `rect` (in `flickable`'s coordinates) is in sight as far as
    // its content allows.
    void scrollToShow(QQuickItem* flickable, QRectF rect) const;

    QPointer<QQuickItem> scope_;
    bool scopeGiven_ = false;
    bool completed_ = false;
    QPointer<QQuickWindow> window_;
    QMetaObject::Connection windowConnection_;
    QMetaObject::Connection focusConnection_;
    QList<QMetaObject::Connection> followConnections_;
    qreal margin_ = 8;
    qreal topInset_ = 0;
    qreal bottomInset_ = 0;
};

} // namespace kestu
