/*
 * Provides small X11 helpers on top of XCB and Qt's native X11 connection. Each helper does
 * nothing, or returns none, `XCB_ATOM_NONE`, 0 or false, when no X11 connection exists. Atoms are
 * interned once per name and cached. Properties are read and written as 32-bit CARDINALs,
 * following the EWMH conventions for desktops and compositors. Every XCB reply is freed with
 * `free`, because XCB allocates replies with malloc.
 */
#include "kestu/RecordingControl/X11Support.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace kestu::x11 {
namespace {

// Qt's native X11 interface is null on non-X11 platforms, and the application itself may not exist
// yet.
xcb_connection_t* connection() {
    auto* application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return application ? application->connection() : nullptr;
}

std::optional<quint32> cardinalProperty(xcb_window_t window, const char* name) {
    xcb_connection_t* c = connection();
    if (!c) return std::nullopt;
    // The request asks for one 32-bit CARDINAL item at offset 0, without deleting the property.
    const auto cookie = xcb_get_property(c, 0, window, atom(name), XCB_ATOM_CARDINAL, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::optional<quint32> value;
    // A reply that is not 32-bit, or holds fewer than 4 bytes, yields none.
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        value = *static_cast<const quint32*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return value;
}

}  // namespace

bool isAvailable() { return connection() != nullptr; }

quint32 atom(const char* name) {
    // The cache is function-local and keyed by name. It lives until the program exits.
    static std::map<std::string, quint32> cache;
    if (auto found = cache.find(name); found != cache.end()) return found->second;
    xcb_connection_t* c = connection();
    if (!c) return XCB_ATOM_NONE;
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    const quint32 value = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    // A failed lookup is not cached, so a later call asks the server again.
    if (value != XCB_ATOM_NONE) cache.emplace(name, value);
    return value;
}

quintptr rootWindow() {
    xcb_connection_t* c = connection();
    if (!c) return 0;
    // Only the first screen's root window is used.
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

void setOnAllDesktops(quintptr window) {
    xcb_connection_t* c = connection();
    if (!c) return;
    // In EWMH, the desktop value 0xFFFFFFFF means the window is on all desktops.
    const quint32 allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window), atom("_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    // Flushing sends the request at once, instead of waiting for Qt's next flush.
    xcb_flush(c);
}

void selectEvents(quintptr window, quint32 mask) {
    xcb_connection_t* c = connection();
    if (!c) return;
    const auto cookie = xcb_get_window_attributes(c, static_cast<xcb_window_t>(window));
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(c, cookie, nullptr);
    if (!reply) return;
    // Keep what Qt selected: the event mask is per client and replaced as a whole.
    const quint32 events = reply->your_event_mask | mask;
    std::free(reply);
    xcb_change_window_attributes(c, static_cast<xcb_window_t>(window), XCB_CW_EVENT_MASK, &events);
    xcb_flush(c);
}

std::optional<quint32> windowDesktop(quintptr window) {
    return cardinalProperty(static_cast<xcb_window_t>(window), "_NET_WM_DESKTOP");
}

std::optional<quint32> currentDesktop() {
    return cardinalProperty(static_cast<xcb_window_t>(rootWindow()), "_NET_CURRENT_DESKTOP");
}

bool hasCompositor() {
    xcb_connection_t* c = connection();
    if (!c) return false;
    // An EWMH compositing manager owns the `_NET_WM_CM_S0` selection for screen 0, so any owner
    // means a compositor is running.
    const auto cookie = xcb_get_selection_owner(c, atom("_NET_WM_CM_S0"));
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(c, cookie, nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}

bool clipTransparentCorners(QWindow* window, qreal radius) {
    // The result tells the caller whether a mask was installed. It is false when there is no
    // window, no X11, or a compositor that already renders transparent corners.
    if (!window || !isAvailable() || hasCompositor()) return false;
    auto update = [window, radius] {
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, window->width(), window->height()), radius, radius);
        window->setMask(QRegion(path.toFillPolygon().toPolygon()));
    };
    // The window is the connections' context, so they end when the window is destroyed. The mask
    // is rebuilt at every size change.
    QObject::connect(window, &QWindow::widthChanged, window, update);
    QObject::connect(window, &QWindow::heightChanged, window, update);
    update();
    return true;
}

}  // namespace kestu::x11
