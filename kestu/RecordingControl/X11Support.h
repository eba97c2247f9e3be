// The few X11 requests the floating panel and the window tracker need beyond Qt's own.
#pragma once

#include <QtGlobal>

class QWindow;

#include <optional>

namespace kestu::x11 {

// Whether the application runs on an X server (xcb).
bool isAvailable();
// Puts the window on every desktop (_NET_WM_DESKTOP 0xFFFFFFFF); before its first map.
void setOnAllDesktops(quintptr window);
// Adds events to those this client receives for the window (e.g. VisibilityChange, PropertyChange).
void selectEvents(quintptr window, quint32 mask);
quintptr rootWindow();
// _NET_WM_DESKTOP of a window, _NET_CURRENT_DESKTOP of the root; none when unset.
std::optional<quint32> windowDesktop(quintptr window);
std::optional<quint32> currentDesktop();
quint32 atom(const char* name);
// Whether a compositing manager runs (owner of _NET_WM_CM_S0).
bool hasCompositor();
// On an X server without a compositor, where the transparent corners of a rounded card would show
// black, clips `window` to its rectangle with corners of `radius` (again whenever its size
// changes) and returns true; elsewhere does nothing and returns false.
bool clipTransparentCorners(QWindow* window, qreal radius);

}  // namespace kestu::x11
