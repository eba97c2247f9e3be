// Kestu's entry point: one process per user, then the application object.
#include "kestu/App/AppDependencies.h"
#include "kestu/App/KestuApp.h"
#include "kestu/App/PrivateFolders.h"
#include "kestu/App/ShellDialogs.h"
#include "kestu/App/SingleInstance.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // The floating panel needs positions, stays-on-top and all desktops: X11 also under Wayland.
    if (!std::getenv("QT_QPA_PLATFORM") && std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestu"));
    QApplication::setQuitOnLastWindowClosed(false);

    kestu::SingleInstance instance;
    switch (instance.claim()) {
        case kestu::SingleInstance::Role::secondary:
            return 0;
        case kestu::SingleInstance::Role::failed:
            kestu::reportStartupFailure(QStringLiteral("Kestu could not reach its running instance in %1: %2")
                                            .arg(instance.folder(), instance.problem()));
            return 1;
        case kestu::SingleInstance::Role::primary:
            break;
    }

    const kestu::AppEnvironment environment = kestu::AppEnvironment::standard();
    const kestu::PrivateFoldersOutcome privacy = kestu::makeFoldersPrivate(environment);
    for (const std::string& line : privacy.log) std::fprintf(stderr, "%s\n", line.c_str());
    if (!privacy.warning.empty()) kestu::reportStartupWarning(QString::fromStdString(privacy.warning));

    kestu::AppDependencies graph;
    try {
        graph = kestu::AppDependencies::live(environment);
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
