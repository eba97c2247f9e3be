/*
 * Holds the card's displayed state, anchor and drag flags. Every setter emits its notify signal
 * only when the value actually changes, so QML bindings re-evaluate only on real changes.
 */
#include "kestu/RecordingControl/RecordingControlPresentation.h"

namespace kestu {

void RecordingControlPresentation::setState(RecordingControlState state, bool animated) {
    if (state == state_) return;
    state_ = state;
    // `animatesStateChange` shares `stateChanged`. A call with the same state but a different
    // `animated` value leaves the flag untouched.
    animatesStateChange_ = animated;
    emit stateChanged();
}

void RecordingControlPresentation::setLayoutAnchor(const RecordingControlAnchor& anchor) {
    if (anchor == layoutAnchor_) return;
    layoutAnchor_ = anchor;
    emit layoutAnchorChanged();
}

void RecordingControlPresentation::handlePointerEvent(RecordingControlPointerEvent event) {
    switch (event) {
        case RecordingControlPointerEvent::pressed:
            setIsDragging(false);
            setDidDragCurrentPress(false);
            break;
        case RecordingControlPointerEvent::dragged:
            setIsDragging(true);
            setDidDragCurrentPress(true);
            break;
        // `didDragCurrentPress` is deliberately kept on release, so a click handled after the
        // release can still tell a drag from a tap.
        case RecordingControlPointerEvent::released:
            setIsDragging(false);
            break;
    }
}

void RecordingControlPresentation::setIsDragging(bool value) {
    if (value == isDragging_) return;
    isDragging_ = value;
    emit isDraggingChanged();
}

void RecordingControlPresentation::setDidDragCurrentPress(bool value) {
    if (value == didDragCurrentPress_) return;
    didDragCurrentPress_ = value;
    emit didDragCurrentPressChanged();
}

}  // namespace kestu
