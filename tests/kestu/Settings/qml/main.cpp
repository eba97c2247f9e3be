// Runs the settings views' QML tests with the views' module, a harness of view models over
// scripted use cases, and one over the real services.
// First: the real services' headers must come before any Qt header.
#include "RealSettingsServices.h"
#include "SettingsTestHarness.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(Kestu_SettingsPlugin)

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        auto* harness = new kestu::testing::SettingsTestHarness(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("harness"), harness);
        auto* realServices = new kestu::testing::RealServicesHarness(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("realServices"), realServices);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(kestu_settings_views, Setup)

#include "main.moc"
