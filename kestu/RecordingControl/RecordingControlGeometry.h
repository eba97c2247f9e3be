// Where the floating recording panel sits and how it grows, in screen coordinates whose y grows
// downwards (Qt's): the panel's "bottom" edge is the one with the larger y.
#pragma once

#include <optional>

namespace kestu {

enum class RecordingControlState { hidden, compact, confirmation };
enum class RecordingControlPointerEvent { pressed, dragged, released };

struct RecordingControlAnchor {
    enum class Horizontal { leading, center, trailing };
    enum class Vertical { bottom, center, top };
    Horizontal horizontal = Horizontal::center;
    Vertical vertical = Vertical::center;
    friend bool operator==(const RecordingControlAnchor&, const RecordingControlAnchor&) = default;
};

struct PanelPoint {
    double x = 0, y = 0;
    friend bool operator==(const PanelPoint&, const PanelPoint&) = default;
};

struct PanelSize {
    double width = 0, height = 0;
    friend bool operator==(const PanelSize&, const PanelSize&) = default;
};

struct PanelRect {
    double x = 0, y = 0, width = 0, height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midX() const { return x + width / 2; }
    double top() const { return y; }
    double bottom() const { return y + height; }
    double midY() const { return y + height / 2; }
    PanelPoint origin() const { return {x, y}; }
    PanelSize size() const { return {width, height}; }
    friend bool operator==(const PanelRect&, const PanelRect&) = default;
};

namespace recordingPanel {
// The card plus its 8-point padding on every side.
inline constexpr PanelSize compactSize{60, 60};
inline constexpr PanelSize expandedSize{320, 130};
inline constexpr double cornerInset = 30;  // the first position's centre, from the right and top
}  // namespace recordingPanel

// Keeps a panel of `size` inside the visible frame; when it is larger, the right and upper limits
// win. Without a visible frame the origin is returned unchanged.
PanelPoint clampPanelOrigin(const std::optional<PanelRect>& visibleFrame, PanelPoint origin, PanelSize size);

// The origin of the panel resized to `size` so that the anchored edges (or centre) stay put.
PanelPoint anchoredOrigin(const PanelRect& frame, const RecordingControlAnchor& anchor, PanelSize size);

// The compact card's 60 x 60 square inside the panel's frame, by anchor.
PanelRect compactSquare(const PanelRect& frame, const RecordingControlAnchor& anchor);

// Where the expanded card grows from: the centre when there is room around the compact square,
// else the edge facing the near border of the visible frame.
RecordingControlAnchor chooseLayoutAnchor(const std::optional<PanelRect>& visibleFrame, const PanelRect& square,
                                          PanelSize expanded);

// The first position of a recording: the panel's centre 30 points left of the right edge and 30
// points below the top edge of the visible frame. Not clamped.
PanelPoint initialPanelOrigin(const PanelRect& visibleFrame, PanelSize size);

// A drag from the press: none when the pointer moved less than 1 point, else the press-time origin
// moved by the pointer's displacement and clamped to the visible frame of the press.
std::optional<PanelPoint> draggedPanelOrigin(PanelPoint pressLocation, PanelPoint pressOrigin,
                                             const std::optional<PanelRect>& pressVisibleFrame,
                                             PanelPoint pointer, PanelSize size);

}  // namespace kestu

namespace kestu {

// The press the panel is being dragged from: where the pointer went down, the panel's origin
// then, and the visible frame of the panel's screen then (the drag never leaves it).
class PanelDragTracker {
public:
    void press(PanelPoint pointer, PanelPoint panelOrigin, std::optional<PanelRect> visibleFrame);
    // The panel's new origin, or none when it does not move.
    std::optional<PanelPoint> move(PanelPoint pointer, PanelSize panelSize) const;
    void release();
    bool isPressed() const { return pressLocation_.has_value(); }

private:
    std::optional<PanelPoint> pressLocation_;
    std::optional<PanelPoint> pressOrigin_;
    std::optional<PanelRect> visibleFrame_;
};

}  // namespace kestu
