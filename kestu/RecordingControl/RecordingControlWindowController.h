// Shows the floating recording panel exactly while a meeting records and no library window is
// visible, places and sizes it around its card, and carries out the state changes the card asks
// for. The panel itself is behind `RecordingPanelSurface`, so this logic runs without a display.
#pragma once

#include "kestu/RecordingControl/RecordingControlPresentation.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace kestu {

// The floating panel as the controller sees it; positions in global screen coordinates.
class RecordingPanelSurface {
public:
    virtual ~RecordingPanelSurface() = default;
    virtual PanelRect frame() const = 0;
    virtual void setFrame(const PanelRect& frame) = 0;
    virtual bool isShown() const = 0;
    // Shows the panel on top without activating the application.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual void makeKey() = 0;
    virtual void resignKey() = 0;
    // The available area of the screen the panel is on; none without a screen.
    virtual std::optional<PanelRect> visibleFrameOfPanelScreen() const = 0;
    // The available area of the first screen under the pointer, else of the primary screen; none
    // without any screen.
    virtual std::optional<PanelRect> visibleFrameUnderPointer() const = 0;
    // Centres the panel on the primary screen by the window system's own means.
    virtual void centerOnScreen() = 0;
};

class RecordingControlWindowController final : public QObject {
    Q_OBJECT
public:
    // Runs `completion` once an animated state change is logically complete (the application:
    // after the card's spring of 0.2 s; tests: when they choose).
    using AnimationCompletion = std::function<void(std::function<void()> completion)>;

    RecordingControlWindowController(std::unique_ptr<RecordingPanelSurface> surface,
                                     std::function<bool()> hasVisibleMeetingWindow,
                                     AnimationCompletion afterAnimation, QObject* parent = nullptr);

    RecordingControlPresentation& presentation() { return presentation_; }
    RecordingPanelSurface& surface() { return *surface_; }
    bool isRecording() const { return isRecording_; }

    // A new reading of whether a meeting records; takes the visibility decision.
    void setRecording(bool recording);
    // Shows or hides the panel: shown exactly while recording and no library window is visible.
    void decideVisibility();
    // The card's requests; those that do not fit the current state are ignored.
    void applyStateChange(RecordingControlState requested);
    void handlePointerEvent(RecordingControlPointerEvent event) { presentation_.handlePointerEvent(event); }

private:
    void showPanel();
    void hidePanel();
    void finishHidingPanel();
    void finishCollapsingPanel();
    void resizePanel(PanelSize size);
    void positionPanelInitially();
    bool shouldShow() const;

    RecordingControlPresentation presentation_;
    std::unique_ptr<RecordingPanelSurface> surface_;
    std::function<bool()> hasVisibleMeetingWindow_;
    AnimationCompletion afterAnimation_;
    bool isRecording_ = false;
    bool hasPositionedWindow_ = false;
};

}  // namespace kestu
