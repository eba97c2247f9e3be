/*
 * Decides when the panel shows, and carries out the card's state changes on the abstract surface.
 * Show and hide go through `decideVisibility`. Hiding and collapsing first animate the card in the
 * unchanged window. `afterAnimation_` then calls back to shrink or order out the window, provided
 * the state still calls for it. Every resize passes through `resizePanel`, which keeps the
 * presentation's anchor fixed and clamps the result to the screen.
 */
#include "kestu/RecordingControl/RecordingControlWindowController.h"

#include <QPointer>

namespace kestu {

RecordingControlWindowController::RecordingControlWindowController(std::unique_ptr<RecordingPanelSurface> surface,
                                                                   std::function<bool()> hasVisibleMeetingWindow,
                                                                   AnimationCompletion afterAnimation,
                                                                   QObject* parent)
    : QObject(parent),
      surface_(std::move(surface)),
      hasVisibleMeetingWindow_(std::move(hasVisibleMeetingWindow)),
      afterAnimation_(std::move(afterAnimation)) {}

bool RecordingControlWindowController::shouldShow() const {
    // A missing callback counts as no meeting window being visible.
    return isRecording_ && !(hasVisibleMeetingWindow_ && hasVisibleMeetingWindow_());
}

void RecordingControlWindowController::setRecording(bool recording) {
    // A new recording places the panel afresh.
    if (recording && !isRecording_) hasPositionedWindow_ = false;
    isRecording_ = recording;
    decideVisibility();
}

void RecordingControlWindowController::decideVisibility() {
    if (shouldShow()) {
        showPanel();
    } else {
        hidePanel();
    }
}

void RecordingControlWindowController::showPanel() {
    // The first show of each recording resets the anchor to the centre and shrinks the panel. It
    // then places the panel, because `initialPanelOrigin` centres it using the current frame size.
    if (!hasPositionedWindow_) {
        presentation_.setLayoutAnchor({});
        resizePanel(recordingPanel::compactSize);
        positionPanelInitially();
        hasPositionedWindow_ = true;
    }
    if (!surface_->isShown()) surface_->orderFront();
    // Only a hidden card turns compact. A card that is already compact or confirming keeps its
    // state when shown again.
    if (presentation_.state() == RecordingControlState::hidden) {
        surface_->resignKey();
        resizePanel(recordingPanel::compactSize);
        presentation_.setState(RecordingControlState::compact, true);
    }
}

void RecordingControlWindowController::hidePanel() {
    // If the panel is not shown or the card is already hidden, no second animation or completion
    // is scheduled.
    if (!surface_->isShown() || presentation_.state() == RecordingControlState::hidden) return;
    presentation_.setState(RecordingControlState::hidden, true);
    QPointer<RecordingControlWindowController> self(this);
    // The window is ordered out only after the card's hide animation, so the animation stays
    // visible.
    afterAnimation_([self] {
        if (self) self->finishHidingPanel();
    });
}

void RecordingControlWindowController::finishHidingPanel() {
    // During the animation the card may have been asked for another state, or recording may have
    // restarted. In either case the hide is abandoned.
    if (presentation_.state() != RecordingControlState::hidden || shouldShow()) return;
    surface_->orderOut();
    surface_->resignKey();
    resizePanel(recordingPanel::compactSize);
}

void RecordingControlWindowController::finishCollapsingPanel() {
    // While collapsing, the card shrinks inside the still-expanded window. The window shrinks only
    // if the card is still compact.
    if (presentation_.state() == RecordingControlState::compact) resizePanel(recordingPanel::compactSize);
}

// Example: a frame of 60 x 60 at (100, 100) with a centre anchor, resized to 320 x 130, keeps its
// centre (130, 130). That gives the origin (-30, 65). Clamping to a visible frame of (0, 0, 1920,
// 1080) then moves it to (0, 65).
void RecordingControlWindowController::resizePanel(PanelSize size) {
    const PanelRect frame = surface_->frame();
    const PanelPoint origin = clampPanelOrigin(surface_->visibleFrameOfPanelScreen(),
                                               anchoredOrigin(frame, presentation_.layoutAnchor(), size), size);
    surface_->setFrame({origin.x, origin.y, size.width, size.height});
}

void RecordingControlWindowController::positionPanelInitially() {
    const auto visibleFrame = surface_->visibleFrameUnderPointer();
    // With no screen at all, the window system centres the panel.
    if (!visibleFrame) {
        surface_->centerOnScreen();
        return;
    }
    const PanelRect frame = surface_->frame();
    // Example: in a visible frame of (0, 0, 1920, 1080), a 60 x 60 panel gets its centre at (1890,
    // 30), which is the origin (1860, 0).
    const PanelPoint origin = initialPanelOrigin(*visibleFrame, frame.size());
    surface_->setFrame({origin.x, origin.y, frame.width, frame.height});
}

void RecordingControlWindowController::applyStateChange(RecordingControlState requested) {
    using State = RecordingControlState;
    const State current = presentation_.state();
    // Hidden to confirmation is honoured only while recording. The panel appears already expanded
    // and takes the keyboard, without animation.
    if (current == State::hidden && requested == State::confirmation) {
        if (!isRecording_) return;
        resizePanel(recordingPanel::expandedSize);
        surface_->orderFront();
        surface_->makeKey();
        presentation_.setState(State::confirmation, false);
    } else if (current == State::compact && requested == State::confirmation) {
        // The new anchor is chosen from where the compact square sits now. Resizing with that
        // anchor keeps the square's chosen edges, or its centre, in place while the card grows.
        const PanelRect square = compactSquare(surface_->frame(), presentation_.layoutAnchor());
        presentation_.setLayoutAnchor(
            chooseLayoutAnchor(surface_->visibleFrameOfPanelScreen(), square, recordingPanel::expandedSize));
        resizePanel(recordingPanel::expandedSize);
        surface_->makeKey();
        presentation_.setState(State::confirmation, true);
    } else if (current == State::confirmation && requested == State::hidden) {
        // Hiding from confirmation is immediate: there is no animation and no delayed completion.
        presentation_.setState(State::hidden, false);
        surface_->orderOut();
        surface_->resignKey();
        resizePanel(recordingPanel::compactSize);
    } else if (current == State::confirmation && requested == State::compact) {
        // Any other pair of current and requested states falls through and is ignored.
        presentation_.setState(State::compact, true);
        QPointer<RecordingControlWindowController> self(this);
        afterAnimation_([self] {
            if (self) self->finishCollapsingPanel();
        });
    }
}

}  // namespace kestu
