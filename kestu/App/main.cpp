// Kestu's entry point: one process per library, then the application object.
#include "kestu/App/AppDependencies.h"
#include "kestu/App/KestuApp.h"
#include "kestu/App/LibraryOpening.h"
#include "kestu/App/PrivateFolders.h"
#include "kestu/App/ShellDialogs.h"
#include "kestu/App/SingleInstance.h"
#include "kestu/Components/ApplicationFont.h"

#include <QApplication>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // Whatever this process writes is its user's alone, also what libraries write on its behalf
    // with the usual 0666 or 0777 (Qt's caches of compiled views and shaders, GStreamer's registry,
    // the graphics driver's shader cache).
    ::umask(077);
    // The floating panel needs positions, stays-on-top and all desktops: X11 also under Wayland.
    if (!std::getenv("QT_QPA_PLATFORM") && std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestu"));
    QApplication::setQuitOnLastWindowClosed(false);
    kestu::useKestuControlTextSize(application);

    const kestu::AppEnvironment environment = kestu::AppEnvironment::standard();
    // One Kestu per library, however it was started.
    kestu::SingleInstance instance(QString::fromStdString(environment.databaseURL.parent_path().string()));
    switch (instance.claim()) {
        case kestu::SingleInstance::Role::secondary:
            return 0;
        case kestu::SingleInstance::Role::alreadyRunning:
            kestu::reportStartupFailure(
                QStringLiteral("Kestu already runs on the library in %1, and could not be asked to show its window: "
                               "%2. Switch to it, or quit it and start Kestu again.")
                    .arg(instance.libraryFolder(), instance.problem()));
            return 1;
        case kestu::SingleInstance::Role::failed:
            kestu::reportStartupFailure(QStringLiteral("Kestu could not reach its running instance in %1: %2")
                                            .arg(instance.folder(), instance.problem()));
            return 1;
        case kestu::SingleInstance::Role::primary:
            break;
    }

    const kestu::PrivateFoldersOutcome privacy = kestu::makeFoldersPrivate(environment);
    for (const std::string& line : privacy.log) std::fprintf(stderr, "%s\n", line.c_str());
    if (!privacy.warning.empty()) kestu::reportStartupWarning(QString::fromStdString(privacy.warning));

    kestu::AppDependencies graph;
    try {
        // The event loop runs while the library opens: a long preparation of an older library
        // shows its progress, and a later launch is answered meanwhile.
        kestu::LibraryOpening opening([&](const kestu::SearchTextFillProgress& progress) {
            return kestu::AppDatabase::open(environment.databaseURL, progress);
        });
        QObject::connect(&instance, &kestu::SingleInstance::activationRequested, &opening,
                         &kestu::LibraryOpening::activate);
        graph = kestu::AppDependencies::live(environment, opening.run());
    } catch (const std::exception& error) {
        kestu::reportStartupFailure(QStringLiteral("Kestu could not open its database: ") +
                                    QString::fromUtf8(error.what()));
        return 1;
    }

    // Never destroyed: the quit sequence ends the process without tearing the graph down.
    auto* app = new kestu::KestuApp(graph);
    QObject::connect(&instance, &kestu::SingleInstance::activationRequested, app, &kestu::KestuApp::activate);
    app->showFirstWindow();
    const int status = application.exec();
    std::_Exit(status);
}
