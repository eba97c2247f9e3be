// The library windows the floating panel watches, and whether any of them is in sight: shown, not
// minimised, exposed, on the current desktop and not fully covered. On X11 the last two come from
// the window system (the desktop properties and VisibilityNotify, which Qt does not ask for by
// itself); elsewhere they count as in sight. Under a compositor covering is never reported, so a
// covered window there still counts as visible.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <map>
#include <memory>
#include <vector>

namespace kestu {

class MeetingWindowTracker final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit MeetingWindowTracker(QObject* parent = nullptr);
    ~MeetingWindowTracker() override;

    // Adds a library window; registering one again changes nothing.
    void registerMeetingWindow(QWindow* window);
    bool hasVisibleMeetingWindow() const;
    bool isVisibleToUser(QWindow* window) const;
    std::size_t windowCount() const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // Something that the visibility of a library window depends on changed: decide again.
    void visibilityMayHaveChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct X11;
    void forget(QWindow* window);
    void watchNativeWindow(QWindow* window);
    std::vector<QPointer<QWindow>> windows_;
    std::map<quintptr, bool> fullyObscured_;  // by native window id, from the last VisibilityNotify
    std::unique_ptr<X11> x11_;
};

}  // namespace kestu
