// GLib's headers use `signals` as a name: include them before any Qt header defines it.
#include <gio/gio.h>

#include "TestSupport.h"

#include "support/TextContrast.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace kestu::test {
namespace {

class MapTranslator final : public QTranslator {
public:
    explicit MapTranslator(QVariantMap map) : map_(std::move(map)) {}
    bool isEmpty() const override { return map_.isEmpty(); }
    QString translate(const char*, const char* source, const char*, int) const override {
        const auto found = map_.constFind(QString::fromUtf8(source));
        return found == map_.constEnd() ? QString() : found->toString();
    }

private:
    QVariantMap map_;
};

// The window's image cropped to the item, in device pixels.
QImage grabItem(QQuickItem* item) {
    if (item == nullptr || item->window() == nullptr) return {};
    QQuickWindow* window = item->window();
    const QImage image = window->grabWindow();
    const qreal ratio = image.width() / qMax<qreal>(1, window->width());
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRect area(qRound(scene.x() * ratio), qRound(scene.y() * ratio), qRound(scene.width() * ratio),
                     qRound(scene.height() * ratio));
    return image.copy(area.intersected(image.rect()));
}

} // namespace

TestSupport::TestSupport(QObject* parent) : QObject(parent) {}
TestSupport::~TestSupport() { removeTranslations(); }

QString TestSupport::env(const QString& name) const { return qEnvironmentVariable(name.toUtf8().constData()); }

QString TestSupport::screenshotDirectory() const {
    const QString configured = qEnvironmentVariable("KESTU_SCREENSHOT_DIR");
    return configured.isEmpty() ? QStringLiteral(KESTU_BINARY_DIR "/screens") : configured;
}

QString TestSupport::saveScreenshot(QQuickItem* item, const QString& fileName) const {
    const QImage image = grabItem(item);
    if (image.isNull()) return {};
    QDir directory(screenshotDirectory());
    if (!directory.mkpath(QStringLiteral("."))) return {};
    const QString path = directory.filePath(fileName);
    return image.save(path) ? path : QString();
}

QColor TestSupport::pixelColor(QQuickItem* item, qreal x, qreal y) const {
    if (item == nullptr || item->window() == nullptr) return {};
    QQuickWindow* window = item->window();
    const QImage image = window->grabWindow();
    const qreal ratio = image.width() / qMax<qreal>(1, window->width());
    const QPointF scene = item->mapToScene(QPointF(x, y));
    const QPoint pixel(qFloor(scene.x() * ratio), qFloor(scene.y() * ratio));
    return image.rect().contains(pixel) ? image.pixelColor(pixel) : QColor();
}

QVariantMap TestSupport::textContrast(QQuickItem* root, const QString& ignoredFontFamily,
                                      const QStringList& ignoredObjectNames) const {
    const QList<testing::TextContrast> texts = testing::textContrasts(root, {ignoredFontFamily, ignoredObjectNames});
    return {{QStringLiteral("texts"), int(texts.size())}, {QStringLiteral("faults"), testing::lowContrastTexts(texts)}};
}

void TestSupport::installTranslations(const QVariantMap& translations) {
    removeTranslations();
    translator_ = std::make_unique<MapTranslator>(translations);
    QCoreApplication::installTranslator(translator_.get());
    if (QQmlEngine* engine = qmlEngine(this)) engine->retranslate();
}

void TestSupport::removeTranslations() {
    if (!translator_) return;
    QCoreApplication::removeTranslator(translator_.get());
    translator_.reset();
    if (QQmlEngine* engine = qmlEngine(this)) engine->retranslate();
}

void TestSupport::useDarkPalette(bool dark) {
    if (!dark) {
        QGuiApplication::setPalette(QPalette());
        return;
    }
    QPalette palette(QColor(0x1e, 0x1e, 0x1e), QColor(0x32, 0x32, 0x32));
    palette.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf7));
    palette.setColor(QPalette::Text, QColor(0xf2, 0xf2, 0xf7));
    palette.setColor(QPalette::ButtonText, QColor(0xf2, 0xf2, 0xf7));
    palette.setColor(QPalette::Base, QColor(0x28, 0x28, 0x28));
    QGuiApplication::setPalette(palette);
}

bool TestSupport::setDesktopSetting(const QString& schema, const QString& key, bool value) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* found =
        source != nullptr ? g_settings_schema_source_lookup(source, schema.toUtf8().constData(), TRUE) : nullptr;
    if (found == nullptr) return false;
    g_settings_schema_unref(found);
    GSettings* settings = g_settings_new(schema.toUtf8().constData());
    const bool written = g_settings_set_boolean(settings, key.toUtf8().constData(), value);
    g_settings_sync();
    g_object_unref(settings);
    return written;
}

} // namespace kestu::test
