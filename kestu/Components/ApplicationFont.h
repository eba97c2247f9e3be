// The text size of the controls. Kestu's own texts are drawn at the sizes of Theme.qml; Qt Quick
// Controls (buttons, menus, the menu bar, text fields) take the application's font, which a
// desktop's platform theme sets to its own, often larger, size, at start and again whenever the
// user changes it. The application's font keeps the desktop's family at Kestu's body size.
#pragma once

class QGuiApplication;

namespace kestu {

// Theme.bodySize.
inline constexpr int controlTextPixelSize = 13;

// Gives the application's font Kestu's body size now and after every change of it.
void useKestuControlTextSize(QGuiApplication& application);

}  // namespace kestu
