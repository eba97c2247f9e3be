// What the floating panel's card shows, shared by the panel's controller (the only writer of the
// state and the anchor) and the card (which reads it and asks for new states).
#pragma once

#include "kestu/RecordingControl/RecordingControlGeometry.h"

#include <QObject>

namespace kestu {

class RecordingControlPresentation final : public QObject {
    Q_OBJECT
    // 0 hidden, 1 compact, 2 confirmation.
    Q_PROPERTY(int state READ stateValue NOTIFY stateChanged)
    // Whether the last change of `state` is to be animated.
    Q_PROPERTY(bool animatesStateChange READ animatesStateChange NOTIFY stateChanged)
    // 0 leading, 1 centre, 2 trailing.
    Q_PROPERTY(int horizontalAnchor READ horizontalAnchor NOTIFY layoutAnchorChanged)
    // 0 bottom, 1 centre, 2 top.
    Q_PROPERTY(int verticalAnchor READ verticalAnchor NOTIFY layoutAnchorChanged)
    Q_PROPERTY(bool isDragging READ isDragging NOTIFY isDraggingChanged)
    Q_PROPERTY(bool didDragCurrentPress READ didDragCurrentPress NOTIFY didDragCurrentPressChanged)

public:
    explicit RecordingControlPresentation(QObject* parent = nullptr) : QObject(parent) {}

    RecordingControlState state() const { return state_; }
    int stateValue() const { return static_cast<int>(state_); }
    bool animatesStateChange() const { return animatesStateChange_; }
    const RecordingControlAnchor& layoutAnchor() const { return layoutAnchor_; }
    int horizontalAnchor() const { return static_cast<int>(layoutAnchor_.horizontal); }
    int verticalAnchor() const { return static_cast<int>(layoutAnchor_.vertical); }
    bool isDragging() const { return isDragging_; }
    bool didDragCurrentPress() const { return didDragCurrentPress_; }

    // Each notifies only when the value changes.
    void setState(RecordingControlState state, bool animated);
    void setLayoutAnchor(const RecordingControlAnchor& anchor);

    // pressed: neither flag; dragged: both; released: no longer dragging, the press keeps
    // whether it dragged until the next press.
    void handlePointerEvent(RecordingControlPointerEvent event);

signals:
    void stateChanged();
    void layoutAnchorChanged();
    void isDraggingChanged();
    void didDragCurrentPressChanged();

private:
    void setIsDragging(bool value);
    void setDidDragCurrentPress(bool value);

    RecordingControlState state_ = RecordingControlState::hidden;
    bool animatesStateChange_ = false;
    RecordingControlAnchor layoutAnchor_;
    bool isDragging_ = false;
    bool didDragCurrentPress_ = false;
};

}  // namespace kestu
