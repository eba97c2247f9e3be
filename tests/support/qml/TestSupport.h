// What Qt Quick tests need beyond QML: the environment, screenshots and pixels of the window as
// it was drawn, whether the keyboard's stops are in sight, translations installed on the fly, and
// desktop settings (GSettings) changed from inside the test process.
#pragma once

#include <QColor>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QTranslator>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include <QQuickItem>

namespace kestu::test {

class TestSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit TestSupport(QObject* parent = nullptr);
    ~TestSupport() override;

    Q_INVOKABLE QString env(const QString& name) const;

    // Where screenshots go: $KESTU_SCREENSHOT_DIR, else <build>/screens.
    Q_INVOKABLE QString screenshotDirectory() const;
    // Saves the window area of `item` (popups, effects and all, as the window drew it) as
    // <screenshotDirectory>/<fileName>; returns the path, or "" on failure.
    Q_INVOKABLE QString saveScreenshot(QQuickItem* item, const QString& fileName) const;
    // The colour the window drew at (x, y) of `item`, in item coordinates.
    Q_INVOKABLE QColor pixelColor(QQuickItem* item, qreal x, qreal y) const;
    // Whether the whole of `item` lies within `view`'s rectangle (for a scroll view: the part of
    // its content it shows).
    Q_INVOKABLE bool isInSight(QQuickItem* item, QQuickItem* view) const;
    // Presses Tab (Shift+Tab when `backwards`) in the window of `scope` until the keyboard has
    // left `scope` twice, so that every stop inside it is reached and its first (or last) stops
    // come round again after the others. After each press it serves the events the move queued.
    // Returns { rounds: how often the keyboard left the scope, stops: [{ name, inSight, step }] }
    // for each stop inside `scope`: `name` is what `describe(item)` returned for it at the time
    // (a list's rows come and go as it scrolls), `inSight` whether the whole stop then lay within
    // `view`.
    Q_INVOKABLE QVariantMap walkTabChain(QQuickItem* scope, QQuickItem* view, bool backwards, QJSValue describe) const;

    // How readable the texts under `root` are as the window drew them (see support/TextContrast.h):
    // {texts: how many were measured, faults: descriptions of those below a contrast of 4.5}. Texts
    // in `ignoredFontFamily` (the symbol font) or named in `ignoredObjectNames` are left out.
    Q_INVOKABLE QVariantMap textContrast(QQuickItem* root, const QString& ignoredFontFamily = {},
                                         const QStringList& ignoredObjectNames = {}) const;

    // Installs a translator that maps each key of `translations` to its value (any context), and
    // re-translates the engine's bindings; replaces an earlier one.
    Q_INVOKABLE void installTranslations(const QVariantMap& translations);
    Q_INVOKABLE void removeTranslations();

    // Gives the application a dark palette or its default one, set by the program itself (a desktop
    // delivers its palette through a platform theme instead: see kestu_add_qml_test's PALETTES).
    Q_INVOKABLE void useDarkPalette(bool dark);

    // Sets a Boolean desktop setting, e.g. ("org.gnome.desktop.interface", "enable-animations").
    Q_INVOKABLE bool setDesktopSetting(const QString& schema, const QString& key, bool value);

private:
    std::unique_ptr<QTranslator> translator_;
};

} // namespace kestu::test
