// The floating recording panel: a frameless tool window above the others on every desktop that
// takes the keyboard only while its confirmation shows, and that the user drags anywhere within the
// visible area of its screen. Its content is the card (RecordingControlView.qml).
#pragma once

#include "kestu/RecordingControl/RecordingControlGeometry.h"
#include "kestu/RecordingControl/RecordingControlWindowController.h"

#include <QQuickWindow>

#include <functional>

namespace kestu {

class RecordingPanelWindow final : public QQuickWindow, public RecordingPanelSurface {
    Q_OBJECT
public:
    RecordingPanelWindow();
    // The card's presentation decides the window's clip; set once, before the panel shows.
    void setPresentation(RecordingControlPresentation* presentation);

    void setPointerEventHandler(std::function<void(RecordingControlPointerEvent)> handler) {
        onPointerEvent_ = std::move(handler);
    }

    PanelRect frame() const override;
    void setFrame(const PanelRect& frame) override;
    bool isShown() const override { return isVisible(); }
    void orderFront() override;
    void orderOut() override { hide(); }
    void makeKey() override;
    void resignKey() override;
    std::optional<PanelRect> visibleFrameOfPanelScreen() const override;
    std::optional<PanelRect> visibleFrameUnderPointer() const override;
    void centerOnScreen() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateMask();
    void report(RecordingControlPointerEvent event);

    RecordingControlPresentation* presentation_ = nullptr;
    std::function<void(RecordingControlPointerEvent)> onPointerEvent_;
    PanelDragTracker drag_;
    bool clipsToCard_ = false;
};

}  // namespace kestu
