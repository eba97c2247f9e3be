/*
 * Keeps a list of registered Qt windows, answers whether any of them can be seen, and emits
 * visibilityMayHaveChanged whenever an input to that answer may have moved. Input arrives by three
 * paths: Qt signals on each window; a Qt event filter on each window for close, surface, expose,
 * show and hide; and, on X11 only, a native event filter on the application. The native filter
 * reads VisibilityNotify, map, unmap and desktop property events. fullyObscured_ caches the last
 * VisibilityNotify per native id, and isVisibleToUser combines it with Qt's window state and the
 * desktop numbers.
 */
#include "kestu/RecordingControl/MeetingWindowTracker.h"

#include "kestu/RecordingControl/X11Support.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPlatformSurfaceEvent>

#include <xcb/xcb.h>

#include <algorithm>

namespace kestu {

// Atoms and the root window are fetched once, so each PropertyNotify is compared against stored
// numbers.
struct MeetingWindowTracker::X11 {
    quint32 currentDesktopAtom = x11::atom("_NET_CURRENT_DESKTOP");
    quint32 windowDesktopAtom = x11::atom("_NET_WM_DESKTOP");
    quint32 windowStateAtom = x11::atom("_NET_WM_STATE");
    quintptr root = x11::rootWindow();
};

MeetingWindowTracker::MeetingWindowTracker(QObject* parent) : QObject(parent) {
    // Without X11, x11_ stays null: the native filter returns at once, and isVisibleToUser stops
    // after Qt's own checks.
    if (x11::isAvailable()) {
        x11_ = std::make_unique<X11>();
        // Switches of the current desktop arrive as property changes on the root window.
        x11::selectEvents(x11_->root, XCB_EVENT_MASK_PROPERTY_CHANGE);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

MeetingWindowTracker::~MeetingWindowTracker() {
    // The native filter was installed only when x11_ was made. The application check avoids
    // calling into an application object that no longer exists.
    if (x11_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

void MeetingWindowTracker::registerMeetingWindow(QWindow* window) {
    if (!window) return;
    // A window already in the list returns here, before a second event filter or a second set of
    // connections could be added.
    if (std::any_of(windows_.begin(), windows_.end(), [&](const QPointer<QWindow>& known) { return known == window; })) {
        return;
    }
    windows_.emplace_back(window);
    window->installEventFilter(this);
    connect(window, &QWindow::visibleChanged, this, &MeetingWindowTracker::visibilityMayHaveChanged);
    connect(window, &QWindow::windowStateChanged, this, &MeetingWindowTracker::visibilityMayHaveChanged);
    // The raw window is only compared inside forget, never dereferenced. forget also sweeps out
    // entries whose QPointer has gone null.
    connect(window, &QObject::destroyed, this, [this, window] {
        forget(window);
        emit visibilityMayHaveChanged();
    });
    watchNativeWindow(window);
    emit visibilityMayHaveChanged();
}

void MeetingWindowTracker::watchNativeWindow(QWindow* window) {
    // winId() below creates the native window if Qt has not made it yet, so a window registered
    // before it is shown gets its events selected before it is mapped.
    if (!x11_) return;
    // Selected before the window is mapped, the first VisibilityNotify comes when it becomes
    // viewable; selected later, the state stays unknown (in sight) until it changes.
    x11::selectEvents(window->winId(), XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE);
}

// Removes the given window and, in the same pass, every entry whose window has already been
// deleted.
void MeetingWindowTracker::forget(QWindow* window) {
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                  [&](const QPointer<QWindow>& known) { return !known || known == window; }),
                   windows_.end());
}

// Entries whose window has gone are skipped, not counted.
std::size_t MeetingWindowTracker::windowCount() const {
    return std::count_if(windows_.begin(), windows_.end(), [](const QPointer<QWindow>& w) { return !w.isNull(); });
}

bool MeetingWindowTracker::isVisibleToUser(QWindow* window) const {
    // Qt's own state is checked first. On X11 the desktop test and the cached covering come after.
    if (!window || !window->isVisible() || (window->windowStates() & Qt::WindowMinimized) || !window->isExposed()) {
        return false;
    }
    if (!x11_) return true;
    const quintptr id = window->winId();
    // Example: a window on desktop 1 while desktop 0 is current is hidden. A desktop value of
    // 0xFFFFFFFF, or a desktop number that cannot be read, skips the test.
    if (const auto desktop = x11::windowDesktop(id); desktop && *desktop != 0xFFFFFFFF) {
        const auto current = x11::currentDesktop();
        if (current && *current != *desktop) return false;
    }
    // Unknown (never reported, e.g. under a compositor) counts as visible.
    const auto obscured = fullyObscured_.find(id);
    return obscured == fullyObscured_.end() || !obscured->second;
}

// A deleted window yields a null data(), which isVisibleToUser reports as not visible.
bool MeetingWindowTracker::hasVisibleMeetingWindow() const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [&](const QPointer<QWindow>& window) { return isVisibleToUser(window.data()); });
}

bool MeetingWindowTracker::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        // After a close the window gets no further signals or events from this tracker.
        // Registering it again starts over.
        case QEvent::Close:
            // A closing window is no longer a library window, whether or not it is destroyed.
            if (auto* window = qobject_cast<QWindow*>(watched)) {
                window->removeEventFilter(this);
                disconnect(window, nullptr, this, nullptr);
                forget(window);
                emit visibilityMayHaveChanged();
            }
            break;
        case QEvent::PlatformSurface:
            // Qt made the window a new native window (after destroy(), or when a change of its
            // flags needs one): the new one must be watched too, or a cover over it goes unseen;
            // what the old one last reported no longer holds.
            if (auto* window = qobject_cast<QWindow*>(watched)) {
                // At SurfaceAboutToBeDestroyed, winId() is still the old native id, so its cached
                // covering is dropped. On creation, winId() gives the new id to watch.
                if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                    QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
                    fullyObscured_.erase(window->winId());
                } else {
                    watchNativeWindow(window);
                }
                emit visibilityMayHaveChanged();
            }
            break;
        case QEvent::Expose:
        case QEvent::Show:
        case QEvent::Hide:
            emit visibilityMayHaveChanged();
            break;
        default:
            break;
    }
    // Returns false every time, so the window still receives each event; this filter only
    // observes.
    return false;
}

bool MeetingWindowTracker::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    // Qt hands X11 events over under the type name "xcb_generic_event_t". All other events pass
    // through untouched.
    if (!x11_ || eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // Only library windows count; the panel's own changes and other windows' are no reason to
    // decide again.
    auto isLibraryWindow = [this](quintptr id) {
        return std::any_of(windows_.begin(), windows_.end(),
                           [id](const QPointer<QWindow>& window) { return window && window->winId() == id; });
    };
    // The high bit of response_type marks events sent by another client; masking it handles them
    // like events from the server.
    switch (event->response_type & ~0x80) {
        case XCB_VISIBILITY_NOTIFY: {
            auto* visibility = reinterpret_cast<xcb_visibility_notify_event_t*>(event);
            if (!isLibraryWindow(visibility->window)) break;
            // Unobscured and partially obscured both store false, so a partly covered window stays
            // visible.
            fullyObscured_[visibility->window] = visibility->state == XCB_VISIBILITY_FULLY_OBSCURED;
            emit visibilityMayHaveChanged();
            break;
        }
        // Map and unmap only prompt a new decision. isVisibleToUser relies on Qt's visibility and
        // exposure rather than caching these events.
        case XCB_UNMAP_NOTIFY: {
            auto* unmap = reinterpret_cast<xcb_unmap_notify_event_t*>(event);
            if (isLibraryWindow(unmap->window)) emit visibilityMayHaveChanged();
            break;
        }
        case XCB_MAP_NOTIFY: {
            auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (isLibraryWindow(map->window)) emit visibilityMayHaveChanged();
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            // The root window is not a library window, so desktop switches are tested apart from
            // isLibraryWindow.
            const bool desktopChanged = property->window == x11_->root && property->atom == x11_->currentDesktopAtom;
            const bool windowChanged = isLibraryWindow(property->window) &&
                                       (property->atom == x11_->windowDesktopAtom || property->atom == x11_->windowStateAtom);
            if (desktopChanged || windowChanged) emit visibilityMayHaveChanged();
            break;
        }
        default:
            break;
    }
    return false;
}

}  // namespace kestu
