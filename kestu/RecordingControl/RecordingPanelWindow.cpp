/*
 * Implements the panel surface as a frameless, always-on-top Qt Quick tool window. It converts
 * between Qt's integer geometry and `PanelRect`. It drives dragging from an application-wide event
 * filter that feeds `PanelDragTracker` with global pointer positions, and reports pressed, dragged
 * and released to a handler. When X11 runs without a compositor, it clips itself to the rounded
 * card. The clip is rebuilt from the presentation's state and anchor, and from the window's size.
 */
#include "kestu/RecordingControl/RecordingPanelWindow.h"

#include "kestu/RecordingControl/RecordingControlPresentation.h"
#include "kestu/RecordingControl/X11Support.h"

#include <QCursor>
#include <QTimer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

#include <cmath>

namespace kestu {
namespace {

// Qt's integer rectangle, widened to doubles.
PanelRect toPanelRect(const QRect& rect) {
    return {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}

// These match the card's 8-point padding within the panel and its 30-point corner radius.
constexpr double cardPadding = 8;
constexpr double cardRadius = 30;

}  // namespace

RecordingPanelWindow::RecordingPanelWindow() {
    // The window starts unable to take focus. Only `makeKey` lifts this, for the confirmation.
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setColor(Qt::transparent);
    resize(int(recordingPanel::compactSize.width), int(recordingPanel::compactSize.height));
    // `create` makes the native window without showing it, so `winId` is valid for the X11
    // property below.
    create();
    if (x11::isAvailable()) {
        // Before the first map, or the window manager keeps it on one desktop.
        x11::setOnAllDesktops(winId());
        // Without a compositor transparent corners show black: clip the window to the card.
        clipsToCard_ = !x11::hasCompositor();
    }
    connect(this, &QWindow::widthChanged, this, &RecordingPanelWindow::updateMask);
    connect(this, &QWindow::heightChanged, this, &RecordingPanelWindow::updateMask);
    // The filter is installed on the application, so `eventFilter` sees every object's events and
    // acts only on this window's.
    QCoreApplication::instance()->installEventFilter(this);
}

void RecordingPanelWindow::setPresentation(RecordingControlPresentation* presentation) {
    presentation_ = presentation;
    // The clip depends on the card's state and anchor, as well as on the window's size.
    connect(presentation_, &RecordingControlPresentation::stateChanged, this, &RecordingPanelWindow::updateMask);
    connect(presentation_, &RecordingControlPresentation::layoutAnchorChanged, this,
            &RecordingPanelWindow::updateMask);
    updateMask();
}

PanelRect RecordingPanelWindow::frame() const { return toPanelRect(geometry()); }

void RecordingPanelWindow::setFrame(const PanelRect& frame) {
    // Each value is rounded to the nearest pixel, so 12.5 becomes 13.
    setGeometry(QRect(int(std::lround(frame.x)), int(std::lround(frame.y)), int(std::lround(frame.width)),
                      int(std::lround(frame.height))));
}

void RecordingPanelWindow::orderFront() {
    show();
    raise();
}

void RecordingPanelWindow::makeKey() {
    // The flag is cleared before activation is requested, so the window can actually take the
    // keyboard.
    setFlag(Qt::WindowDoesNotAcceptFocus, false);
    requestActivate();
}

// This only stops further focus; it does not move focus away by itself.
void RecordingPanelWindow::resignKey() { setFlag(Qt::WindowDoesNotAcceptFocus, true); }

std::optional<PanelRect> RecordingPanelWindow::visibleFrameOfPanelScreen() const {
    QScreen* current = screen();
    if (!current) return std::nullopt;
    return toPanelRect(current->availableGeometry());
}

std::optional<PanelRect> RecordingPanelWindow::visibleFrameUnderPointer() const {
    const QPoint pointer = QCursor::pos();
    // The pointer is matched against each screen's full geometry, but the result is that screen's
    // available area.
    for (QScreen* candidate : QGuiApplication::screens()) {
        if (candidate->geometry().contains(pointer)) return toPanelRect(candidate->availableGeometry());
    }
    if (QScreen* primary = QGuiApplication::primaryScreen()) return toPanelRect(primary->availableGeometry());
    return std::nullopt;
}

void RecordingPanelWindow::centerOnScreen() {
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        QRect rect = geometry();
        // The size is kept, and the centre moves to the centre of the primary screen's full
        // geometry.
        rect.moveCenter(primary->geometry().center());
        setGeometry(rect);
    }
}

void RecordingPanelWindow::report(RecordingControlPointerEvent event) {
    if (onPointerEvent_) onPointerEvent_(event);
}

bool RecordingPanelWindow::eventFilter(QObject* watched, QEvent* event) {
    // Seen before the window's own filters: Qt Quick's popup overlay may take a press for itself.
    if (watched != this) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Only the left button starts a drag. The press records the global pointer position,
            // the panel's origin and the visible frame of its screen.
            if (mouse->button() != Qt::LeftButton) break;
            const QPointF global = mouse->globalPosition();
            drag_.press({global.x(), global.y()}, frame().origin(), visibleFrameOfPanelScreen());
            report(RecordingControlPointerEvent::pressed);
            break;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Move events carry no single button, so the held-buttons mask is checked instead.
            if (!(mouse->buttons() & Qt::LeftButton)) break;
            const QPointF global = mouse->globalPosition();
            // Global positions: the window moves under the pointer, so local ones would shift.
            if (const auto origin = drag_.move({global.x(), global.y()}, frame().size())) {
                // `setPosition` moves the window without resizing it. `dragged` is reported only
                // when the tracker returned a move of at least 1 point.
                setPosition(int(std::lround(origin->x)), int(std::lround(origin->y)));
                report(RecordingControlPointerEvent::dragged);
            }
            break;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) break;
            // Reported once the release has been handled: a button it clicks still sees whether
            // this press dragged the panel.
            QTimer::singleShot(0, this, [this] {
                report(RecordingControlPointerEvent::released);
                // The tracker is cleared only after `released` is reported.
                drag_.release();
            });
            break;
        }
        default:
            break;
    }
    // The filter never consumes an event, so Qt Quick and the card still receive every press, move
    // and release.
    return false;
}

void RecordingPanelWindow::updateMask() {
    // There is no clipping when a compositor renders the transparency, or before a presentation is
    // set.
    if (!clipsToCard_ || !presentation_) return;
    if (presentation_->state() == RecordingControlState::hidden) {
        setMask(QRegion());
        return;
    }
    const bool expanded = presentation_->state() == RecordingControlState::confirmation;
    // The card sizes are the panel sizes minus 8 points of padding on each side: 320 - 16 = 304,
    // 130 - 16 = 114, and 60 - 16 = 44.
    const QSizeF card = expanded ? QSizeF(304, 114) : QSizeF(44, 44);
    // The card sits inside the panel by the anchor, 8 points in from the anchored edges.
    const PanelRect panel{0, 0, double(width()), double(height())};
    const PanelSize padded{card.width() + 2 * cardPadding, card.height() + 2 * cardPadding};
    // Example: in a 60 x 60 panel, the padded 60 x 60 card sits at (0, 0), so the card occupies
    // (8, 8, 44, 44). Its radius is min(30, 22) = 22, which makes it a circle. When expanded, the
    // radius is min(30, 57) = 30.
    const PanelPoint at = anchoredOrigin(panel, presentation_->layoutAnchor(), padded);
    QPainterPath path;
    path.addRoundedRect(QRectF(at.x + cardPadding, at.y + cardPadding, card.width(), card.height()),
                        std::min(cardRadius, card.height() / 2), std::min(cardRadius, card.height() / 2));
    // The rounded path is flattened to an integer polygon, because `QRegion` needs one.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

}  // namespace kestu
