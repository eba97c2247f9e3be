import QtQuick
import Kestu.Components

// The look of a VButton or VButtonStyle. The defaults are the neutral button: primary text colour
// on clear glass, 14 px on each side and 5 px above and below. Typical variations: white on
// Theme.accentFill for a view's main action, white on Theme.redFill to stop a recording.
QtObject {
    // Colour of the label's text and symbols.
    property color tintColor: Theme.text
    // Tint of the glass behind the label.
    property color backgroundColor: Theme.clear
    // Padding left and right of the label.
    property real horizontalSpace: 14
    // Padding above and below the label.
    property real verticalSpace: 5
}
