import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestu.Components
import Kestu.Library

// Play/pause, elapsed and remaining time and the position bar of the selected meeting's
// recording. It reads the view model's `playback` snapshot (refreshed four times a second while
// playing) and calls `togglePlayback` and `seek`; every step of a drag seeks.
RowLayout {
    id: root

    required property var viewModel
    readonly property var playback: viewModel ? viewModel.playback : null
    readonly property bool isPlaying: playback ? playback.isPlaying : false
    readonly property real currentTime: playback ? playback.currentTime : 0
    readonly property real duration: playback ? playback.duration : 0
    readonly property alias elapsedText: elapsed.text
    readonly property alias remainingText: remaining.text
    readonly property alias playButton: playButton
    readonly property alias scrubber: scrubber

    spacing: 16

    AbstractButton {
        id: playButton
        objectName: "playPauseButton"
        Layout.alignment: Qt.AlignVCenter
        implicitWidth: 28
        implicitHeight: 28
        focusPolicy: Qt.StrongFocus
        Accessible.name: root.isPlaying ? qsTr("Pause recording") : qsTr("Play recording")
        Accessible.role: Accessible.Button
        onClicked: if (root.viewModel) root.viewModel.togglePlayback()

        contentItem: Item {
            // Pressed look: smaller and fainter.
            scale: playButton.pressed ? 0.84 : 1
            opacity: playButton.pressed ? 0.62 : 1
            Behavior on scale { NumberAnimation { duration: Theme.duration(100); easing.type: Easing.OutQuad } }
            Behavior on opacity { NumberAnimation { duration: Theme.duration(100); easing.type: Easing.OutQuad } }

            Symbol {
                id: playSymbol
                anchors.centerIn: parent
                name: "play.fill"
                size: Theme.titleSize + 6
                scale: root.isPlaying ? 0 : 1
                opacity: root.isPlaying ? 0 : 1
                Behavior on scale { NumberAnimation { duration: Theme.duration(300); easing.type: Easing.OutQuad } }
                Behavior on opacity { NumberAnimation { duration: Theme.duration(300); easing.type: Easing.OutQuad } }
            }
            Symbol {
                id: pauseSymbol
                anchors.centerIn: parent
                name: "pause.fill"
                size: Theme.titleSize + 6
                scale: root.isPlaying ? 1 : 0
                opacity: root.isPlaying ? 1 : 0
                Behavior on scale { NumberAnimation { duration: Theme.duration(300); easing.type: Easing.OutQuad } }
                Behavior on opacity { NumberAnimation { duration: Theme.duration(300); easing.type: Easing.OutQuad } }
            }
        }
        background: Item { FocusRing { shown: playButton.visualFocus; radius: height / 2 } }
        readonly property bool showsPause: root.isPlaying
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Text {
                id: elapsed
                objectName: "elapsedText"
                text: LibraryText.clock(root.currentTime)
                font.family: Theme.clockFontFamily
                font.pixelSize: Theme.bodySize
                color: Theme.text
                textFormat: Text.PlainText
            }
            Item { Layout.fillWidth: true }
            Text {
                id: remaining
                objectName: "remainingText"
                text: LibraryText.remaining(root.duration, root.currentTime)
                font.family: Theme.clockFontFamily
                font.pixelSize: Theme.bodySize
                color: Theme.text
                textFormat: Text.PlainText
            }
        }

        PlaybackScrubber {
            id: scrubber
            Layout.fillWidth: true
            value: root.currentTime
            duration: root.duration
            onSeekRequested: (seconds) => { if (root.viewModel) root.viewModel.seek(seconds) }
        }
    }
}
