/*
 * Position arithmetic for the floating panel. It keeps the panel's origin inside the visible
 * frame, places a size at an anchor within a frame, chooses that anchor from where a grown panel
 * would overflow, and picks the first position near a corner. It also works out the origin during
 * a drag. PanelDragTracker keeps the press state for move, which turns it into an origin through
 * draggedPanelOrigin until release clears it.
 */
#include "kestu/RecordingControl/RecordingControlGeometry.h"

#include <algorithm>

namespace kestu {

// Example: with a frame from x 0 to 100 and width 40, x 80 becomes 60. With width 120, max gives x
// ≥ 0 but min then gives -20, so the right edge stays on maxX.
PanelPoint clampPanelOrigin(const std::optional<PanelRect>& visibleFrame, PanelPoint origin, PanelSize size) {
    if (!visibleFrame) return origin;
    const PanelRect& frame = *visibleFrame;
    // Applied in this order, the right and the upper limit win for a panel larger than the frame.
    const double x = std::min(std::max(origin.x, frame.minX()), frame.maxX() - size.width);
    const double y = std::max(std::min(origin.y, frame.bottom() - size.height), frame.top());
    return {x, y};
}

// Example: a centred anchor in a frame from x 0 to 100 with width 40 gives x 30. A top anchor
// keeps y at frame.top().
PanelPoint anchoredOrigin(const PanelRect& frame, const RecordingControlAnchor& anchor, PanelSize size) {
    double x = frame.minX();
    switch (anchor.horizontal) {
        case RecordingControlAnchor::Horizontal::leading: x = frame.minX(); break;
        case RecordingControlAnchor::Horizontal::center: x = frame.midX() - size.width / 2; break;
        case RecordingControlAnchor::Horizontal::trailing: x = frame.maxX() - size.width; break;
    }
    double y = frame.top();
    switch (anchor.vertical) {
        case RecordingControlAnchor::Vertical::bottom: y = frame.bottom() - size.height; break;
        case RecordingControlAnchor::Vertical::center: y = frame.midY() - size.height / 2; break;
        case RecordingControlAnchor::Vertical::top: y = frame.top(); break;
    }
    return {x, y};
}

PanelRect compactSquare(const PanelRect& frame, const RecordingControlAnchor& anchor) {
    const PanelSize size = recordingPanel::compactSize;
    const PanelPoint origin = anchoredOrigin(frame, anchor, size);
    return {origin.x, origin.y, size.width, size.height};
}

// Grows the expanded size around the square's centre and anchors to the side it would cross. On an
// axis with no overflow, the anchor's own default stays. Left wins over right, and bottom over
// top. Example: a square centred at x 20, grown to width 100, gives minX -30 < 0, so the anchor is
// leading.
RecordingControlAnchor chooseLayoutAnchor(const std::optional<PanelRect>& visibleFrame, const PanelRect& square,
                                          PanelSize expanded) {
    if (!visibleFrame) return {};
    const PanelRect grown{square.midX() - expanded.width / 2, square.midY() - expanded.height / 2, expanded.width,
                          expanded.height};
    RecordingControlAnchor anchor;
    if (grown.minX() < visibleFrame->minX()) {
        anchor.horizontal = RecordingControlAnchor::Horizontal::leading;
    } else if (visibleFrame->maxX() < grown.maxX()) {
        anchor.horizontal = RecordingControlAnchor::Horizontal::trailing;
    }
    if (grown.bottom() > visibleFrame->bottom()) {
        anchor.vertical = RecordingControlAnchor::Vertical::bottom;
    } else if (grown.top() < visibleFrame->top()) {
        anchor.vertical = RecordingControlAnchor::Vertical::top;
    }
    return anchor;
}

// The panel's centre, not its corner, sits cornerInset in from the right and top edges. The result
// is not clamped here.
PanelPoint initialPanelOrigin(const PanelRect& visibleFrame, PanelSize size) {
    return {visibleFrame.maxX() - recordingPanel::cornerInset - size.width / 2,
            visibleFrame.top() + recordingPanel::cornerInset - size.height / 2};
}

std::optional<PanelPoint> draggedPanelOrigin(PanelPoint pressLocation, PanelPoint pressOrigin,
                                             const std::optional<PanelRect>& pressVisibleFrame, PanelPoint pointer,
                                             PanelSize size) {
    const double dx = pointer.x - pressLocation.x;
    const double dy = pointer.y - pressLocation.y;
    // A squared distance below 1 is not a drag, and nullopt lets the caller treat the press as a
    // click. Example: dx 0.6 and dy 0.6 give 0.72, still a click. Clamping uses the frame captured
    // at the press.
    if (dx * dx + dy * dy < 1) return std::nullopt;
    return clampPanelOrigin(pressVisibleFrame, {pressOrigin.x + dx, pressOrigin.y + dy}, size);
}

}  // namespace kestu

namespace kestu {

// A second press before release simply replaces the stored state.
void PanelDragTracker::press(PanelPoint pointer, PanelPoint panelOrigin, std::optional<PanelRect> visibleFrame) {
    pressLocation_ = pointer;
    pressOrigin_ = panelOrigin;
    visibleFrame_ = visibleFrame;
}

std::optional<PanelPoint> PanelDragTracker::move(PanelPoint pointer, PanelSize panelSize) const {
    // Before a press, or after a release, there is no drag. The frame may be absent, in which case
    // clamping leaves the origin as it is.
    if (!pressLocation_ || !pressOrigin_) return std::nullopt;
    return draggedPanelOrigin(*pressLocation_, *pressOrigin_, visibleFrame_, pointer, panelSize);
}

void PanelDragTracker::release() {
    pressLocation_.reset();
    pressOrigin_.reset();
    visibleFrame_.reset();
}

}  // namespace kestu
