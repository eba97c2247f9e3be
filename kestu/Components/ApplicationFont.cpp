#include "kestu/Components/ApplicationFont.h"

#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QObject>

namespace kestu {

namespace {

void applyControlTextSize() {
    QFont font = QGuiApplication::font();
    if (font.pixelSize() == controlTextPixelSize) return;  // also ends the change this makes
    font.setPixelSize(controlTextPixelSize);
    QGuiApplication::setFont(font);
}

// A platform theme sets the application's font from its settings once the event loop runs, and
// again when they change.
class FontChangeFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationFontChange)
            applyControlTextSize();
        return false;
    }
};

}  // namespace

void useKestuControlTextSize(QGuiApplication& application) {
    applyControlTextSize();
    application.installEventFilter(new FontChangeFilter(&application));
}

}  // namespace kestu
