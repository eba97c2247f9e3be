// GLib's headers use `signals` as a name: include them before any Qt header defines it.
#include <gio/gio.h>

#include "TestSupport.h"

#include "support/TextContrast.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

namespace kestu::test {
namespace {

// Matches on the source text alone: context, disambiguation and plural count are ignored, so one
// key translates alike everywhere. Returning an empty QString tells Qt there is no translation, so
// texts missing from the map stay as written.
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
    // A null item, or one not yet placed in a window, gives a null image, which saveScreenshot
    // turns into an empty path.
    if (item == nullptr || item->window() == nullptr) return {};
    QQuickWindow* window = item->window();
    const QImage image = window->grabWindow();
    // The grab is in device pixels while the window's width is logical: a 640-wide window grabbed
    // as 1280 pixels gives a ratio of 2. qMax keeps a zero-width window from dividing by zero.
    const qreal ratio = image.width() / qMax<qreal>(1, window->width());
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // Each edge is scaled and rounded on its own, so the scene rectangle (10.4, 20, 50, 30) at
    // ratio 2 becomes (21, 40, 100, 60).
    const QRect area(qRound(scene.x() * ratio), qRound(scene.y() * ratio), qRound(scene.width() * ratio),
                     qRound(scene.height() * ratio));
    // Clipped to the image, so an item partly outside the window yields only its visible part.
    return image.copy(area.intersected(image.rect()));
}

} // namespace

TestSupport::TestSupport(QObject* parent) : QObject(parent) {}
// Uninstalls the translator before the unique_ptr deletes it, so the application is not left
// holding a deleted translator.
TestSupport::~TestSupport() { removeTranslations(); }

QString TestSupport::env(const QString& name) const { return qEnvironmentVariable(name.toUtf8().constData()); }

QString TestSupport::screenshotDirectory() const {
    const QString configured = qEnvironmentVariable("KESTU_SCREENSHOT_DIR");
    // An empty variable counts as unset; the fallback is a compile-time path joined to "/screens".
    return configured.isEmpty() ? QStringLiteral(KESTU_BINARY_DIR "/screens") : configured;
}

QString TestSupport::saveScreenshot(QQuickItem* item, const QString& fileName) const {
    const QImage image = grabItem(item);
    if (image.isNull()) return {};
    QDir directory(screenshotDirectory());
    // Creates the directory and any missing parents; failure gives an empty path, like a failed
    // grab or save.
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
    // Floored, not rounded, since a device pixel n covers [n, n+1): x = 10.7 at ratio 1 reads
    // pixel 10. A point outside the image gives an invalid QColor.
    const QPoint pixel(qFloor(scene.x() * ratio), qFloor(scene.y() * ratio));
    return image.rect().contains(pixel) ? image.pixelColor(pixel) : QColor();
}

QVariantMap TestSupport::textContrast(QQuickItem* root, const QString& ignoredFontFamily,
                                      const QStringList& ignoredObjectNames) const {
    const QList<testing::TextContrast> texts = testing::textContrasts(root, {ignoredFontFamily, ignoredObjectNames});
    return {{QStringLiteral("texts"), int(texts.size())}, {QStringLiteral("faults"), testing::lowContrastTexts(texts)}};
}

bool TestSupport::isInSight(QQuickItem* item, QQuickItem* view) const {
    if (item == nullptr || view == nullptr || !item->isVisible()) return false;
    // The item's rectangle in the view's coordinates, so scrolling of the view's content is taken
    // into account.
    const QRectF shown = item->mapRectToItem(view, QRectF(0, 0, item->width(), item->height()));
    // Half a pixel for the rounding of fractional positions.
    return QRectF(0, 0, view->width(), view->height()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(shown);
}

QVariantMap TestSupport::walkTabChain(QQuickItem* scope, QQuickItem* view, bool backwards, QJSValue describe) const {
    QJSEngine* engine = qjsEngine(this);
    QVariantList stops;
    // Counts how often focus left the scope. Starting from focus outside, with stops A and B
    // inside: presses reach A, B, outside (1), A, B, outside (2), and the loop stops after six
    // presses.
    int rounds = 0;
    QQuickWindow* window = scope != nullptr ? scope->window() : nullptr;
    // Starts false, so focus that is already outside before the first press does not count as
    // leaving.
    bool wasInside = false;
    // Enough presses for twice round any chain the tests build.
    for (int step = 0; window != nullptr && step < 400 && rounds < 2; ++step) {
        if (backwards) QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
        else QTest::keyClick(window, Qt::Key_Tab);
        QCoreApplication::processEvents();
        // A list makes the rows just beyond its edges a moment later (incubating them): they are
        // there by a user's next key, so the walk waits for them too.
        if (QQmlIncubationController* incubation = engine != nullptr ? qmlEngine(this)->incubationController() : nullptr) {
            // Waits up to one minute, serving events in 10 ms slices, while any object is still
            // incubating.
            const QDeadlineTimer deadline(std::chrono::minutes(1));
            while (incubation->incubatingObjectCount() > 0 && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        // What the user looks at is the frame after the key: the layouts the move started are
        // polished, and the view follows the item again if they moved it (a busy machine draws
        // that frame later than the key's own events are handled).
        QQuickTest::qWaitForPolish(window);
        QCoreApplication::processEvents();
        // May be null when nothing has focus; the parent walk then finds nothing and the press
        // counts as outside.
        QQuickItem* item = window->activeFocusItem();
        bool inside = false;
        // The scope itself counts as inside, as does any item below it.
        for (QQuickItem* current = item; current != nullptr && !inside; current = current->parentItem())
            inside = current == scope;
        if (wasInside && !inside) ++rounds;
        wasInside = inside;
        // Presses that land outside are not recorded, but they still count toward rounds.
        if (!inside) continue;
        // The callback receives the item as a JS value; without a callable or an engine, the
        // object's name is used.
        const QString name = describe.isCallable() && engine != nullptr
                                 ? describe.call({engine->toScriptValue(item)}).toString()
                                 : item->objectName();
        // step is the zero-based index of the press that reached this stop.
        stops.append(QVariantMap{{"name", name}, {"inSight", isInSight(item, view)}, {"step", step}});
    }
    return {{"rounds", rounds}, {"stops", stops}};
}

void TestSupport::installTranslations(const QVariantMap& translations) {
    // Removes any earlier translator first, so at most one map is installed at a time.
    removeTranslations();
    translator_ = std::make_unique<MapTranslator>(translations);
    QCoreApplication::installTranslator(translator_.get());
    // Re-evaluates the engine's translated bindings so texts already shown pick up the new map.
    if (QQmlEngine* engine = qmlEngine(this)) engine->retranslate();
}

void TestSupport::removeTranslations() {
    // Does nothing when no translator is installed, so the destructor and repeated calls are
    // harmless.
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
    // Qt derives the other roles from these button and window colours; the text roles and Base are
    // then set by hand.
    QPalette palette(QColor(0x1e, 0x1e, 0x1e), QColor(0x32, 0x32, 0x32));
    palette.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf7));
    palette.setColor(QPalette::Text, QColor(0xf2, 0xf2, 0xf7));
    palette.setColor(QPalette::ButtonText, QColor(0xf2, 0xf2, 0xf7));
    palette.setColor(QPalette::Base, QColor(0x28, 0x28, 0x28));
    QGuiApplication::setPalette(palette);
}

bool TestSupport::setDesktopSetting(const QString& schema, const QString& key, bool value) {
    // The schema is looked up first, including parent sources, because g_settings_new aborts on a
    // schema that is not installed.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* found =
        source != nullptr ? g_settings_schema_source_lookup(source, schema.toUtf8().constData(), TRUE) : nullptr;
    if (found == nullptr) return false;
    // Only the schema's existence matters, so the looked-up reference is released at once.
    g_settings_schema_unref(found);
    GSettings* settings = g_settings_new(schema.toUtf8().constData());
    // False when the key cannot be written.
    const bool written = g_settings_set_boolean(settings, key.toUtf8().constData(), value);
    // Flushes pending writes so the backend holds the change before this returns.
    g_settings_sync();
    g_object_unref(settings);
    return written;
}

} // namespace kestu::test
