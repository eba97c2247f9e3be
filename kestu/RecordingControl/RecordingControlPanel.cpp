/*
 * Assembles the floating recording panel from its window, its controller, its card and the QML
 * view. The controller is built first and takes ownership of the window; the window and the card
 * are then wired to the controller's presentation. The meeting-window tracker's change signal
 * triggers the controller's visibility decision. The QML view is created in its own context and
 * placed inside the window's content item.
 */
#include "kestu/RecordingControl/RecordingControlPanel.h"

#include "kestu/RecordingControl/X11Support.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>
#include <QWindow>

namespace kestu {
namespace {

// The card's spring (response 0.2 s, no bounce) is logically complete after its response time.
constexpr int springMilliseconds = 200;

}  // namespace

RecordingControlPanel::RecordingControlPanel(QQmlEngine& engine, RecordingSessionControl& session,
                                             QObject* viewModel, QObject* reduceMotion, QObject* parent)
    : QObject(parent), window_(new RecordingPanelWindow()) {
    // Every callback handed out below captures this guarded pointer, so a callback that runs after
    // the panel is destroyed does nothing.
    QPointer<RecordingControlPanel> self(this);
    controller_ = std::make_unique<RecordingControlWindowController>(
        std::unique_ptr<RecordingPanelSurface>(window_),
        [self] { return self && self->tracker_.hasVisibleMeetingWindow(); },
        [self](std::function<void()> completion) {
            // The timer takes the panel as its context, so a completion still pending when the
            // panel is destroyed is dropped and never runs.
            if (self) QTimer::singleShot(springMilliseconds, self.data(), std::move(completion));
        });
    window_->setPresentation(&controller_->presentation());
    // The window's pointer events reach the presentation only through the controller.
    window_->setPointerEventHandler([self](RecordingControlPointerEvent event) {
        if (self) self->controller_->handlePointerEvent(event);
    });
    // The card's state requests go through `applyStateChange`, which ignores requests that do not
    // fit the current state.
    card_ = std::make_unique<RecordingControlCard>(controller_->presentation(), session,
                                                   [self](RecordingControlState state) {
                                                       if (self) self->controller_->applyStateChange(state);
                                                   });
    connect(&tracker_, &MeetingWindowTracker::visibilityMayHaveChanged, this,
            [this] { controller_->decideVisibility(); });

    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The context is parented to the panel, so it lives as long as the panel does. Null
    // `viewModel` or `reduceMotion` objects are exposed to QML as null properties.
    auto* context = new QQmlContext(engine.rootContext(), this);
    context->setContextProperty(QStringLiteral("presentation"), &controller_->presentation());
    context->setContextProperty(QStringLiteral("cardActions"), card_.get());
    context->setContextProperty(QStringLiteral("viewModel"), viewModel);
    context->setContextProperty(QStringLiteral("reduceMotionSetting"), reduceMotion);
    // This path must be listed in the QML resources next to the import path added above.
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/kestu/RecordingControl/RecordingControlView.qml")));
    QObject* root = component.create(context);
    // `setParentItem` puts the view into the window's scene, and `setParent` makes the window
    // delete it.
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
        item->setParentItem(window_->contentItem());
        item->setParent(window_);
        // The error alert is its own window, found by object name. Its `clipsToCard` property
        // records whether a rounded mask was installed on it.
        if (auto* alert = item->findChild<QWindow*>(QStringLiteral("errorAlert")))
            alert->setProperty("clipsToCard", x11::clipTransparentCorners(alert, alert->property("cornerRadius").toReal()));
    } else {
        // `create` may return an object that is not an item, or return null. The object is deleted
        // either way, and deleting null has no effect.
        qWarning("%s", qPrintable(component.errorString()));
        delete root;
    }
}

RecordingControlPanel::~RecordingControlPanel() = default;

}  // namespace kestu
