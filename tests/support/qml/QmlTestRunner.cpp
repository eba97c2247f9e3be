/*
 * Prepares the process for one Qt Quick test run, then hands control to Qt Quick Test. runQmlTests
 * sets the platform plugin, the X display and authority, and the GSettings backend before
 * quick_test_main_with_setup builds the application, because Qt reads QT_QPA_PLATFORM when that
 * object is made. Qt Quick Test calls the Setup object's slots by name: applicationAvailable once
 * the application exists, qmlEngineAvailable for each engine it creates.
 */
#include "support/qml/QmlTestRunner.h"

#include "support/PlatformPalette.h"
#include "kestu/Components/ApplicationFont.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QObject>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <cstdio>
#include <cstring>

namespace kestu::test {
namespace {

class Setup : public QObject {
    Q_OBJECT
public slots:
    // The controls' text size, as the program sets it.
    void applicationAvailable() { useKestuControlTextSize(*qGuiApp); }

    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/qt/qml")); }
};

} // namespace

int runQmlTests(int argc, char** argv, const char* name, const char* display, const char* sourceDir) {
    // Any display name other than "xvfb" falls to the offscreen platform.
    if (std::strcmp(display, "xvfb") == 0) {
        const QByteArray server = qgetenv("KESTU_TEST_DISPLAY");
        if (server.isEmpty()) {
            std::printf("Skipped: no test X server (run through scripts/run-tests.sh, which starts "
                        "scripts/services/xvfb.sh)\n");
            return skippedExitCode;
        }
        // The test server's display replaces whatever DISPLAY the caller had, so a developer's own
        // desktop is never used.
        qputenv("DISPLAY", server);
        const QByteArray authority = qgetenv("KESTU_TEST_XAUTHORITY");
        if (!authority.isEmpty()) qputenv("XAUTHORITY", authority);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Only when unset, so a backend chosen by the caller stands.
    if (qEnvironmentVariableIsEmpty("GSETTINGS_BACKEND")) qputenv("GSETTINGS_BACKEND", "memory");
    // Gives up with a failing exit code, not the skip code, when the palette cannot be set up.
    if (!testing::usePlatformPalette()) return 1;
    Setup setup;
    return quick_test_main_with_setup(argc, argv, name, sourceDir, &setup);
}

} // namespace kestu::test

#include "QmlTestRunner.moc"
