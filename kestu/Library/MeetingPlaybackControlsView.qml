import QtQuick

// Play/pause, elapsed and remaining time and the position bar of the selected meeting's recording.
Item {
    id: root
    required property var viewModel
}
