import QtQuick
import QtQuick.Layouts
import Kestu.Components
import Kestu.Library

// The in-window recording state: a breathing (and, unless motion is reduced, pulsing) record
// symbol, "Recording meeting", the running clock and "Stop Recording", which only asks the
// window to confirm the stop.
Item {
    id: view

    property real elapsed: 0
    property var onStopAction: null
    property bool reduceMotion: Theme.reduceMotion
    readonly property alias clockText: clock.text
    readonly property alias stopButton: stopButton
    readonly property bool isPulsing: pulse.running
    readonly property bool isBreathing: breathe.running

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 24

        Item { Layout.fillHeight: true }

        Item {
            id: recordSymbol
            objectName: "recordSymbol"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: symbol.implicitWidth
            implicitHeight: symbol.implicitHeight
            Accessible.ignored: true
            Symbol {
                id: symbol
                anchors.centerIn: parent
                name: "record.circle.fill"
                // The font's record glyph fills about half of its em: this gives it a large title's size.
                size: Theme.largeTitleSize * 2
                color: Theme.red
            }
            // Breathe: always on.
            SequentialAnimation on scale {
                id: breathe
                loops: Animation.Infinite
                running: view.visible
                NumberAnimation { from: 1; to: 1.12; duration: 1000; easing.type: Easing.InOutSine }
                NumberAnimation { from: 1.12; to: 1; duration: 1000; easing.type: Easing.InOutSine }
            }
            // Pulse: only without reduced motion.
            SequentialAnimation on opacity {
                id: pulse
                loops: Animation.Infinite
                running: view.visible && !view.reduceMotion
                onRunningChanged: if (!running) recordSymbol.opacity = 1
                NumberAnimation { from: 1; to: 0.45; duration: 700; easing.type: Easing.InOutQuad }
                NumberAnimation { from: 0.45; to: 1; duration: 700; easing.type: Easing.InOutQuad }
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Recording meeting")
                font.pixelSize: Theme.title2Size
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                id: clock
                objectName: "recordingClock"
                Layout.alignment: Qt.AlignHCenter
                Layout.minimumWidth: 120
                horizontalAlignment: Text.AlignHCenter
                text: LibraryText.clock(view.elapsed)
                font.family: Theme.clockFontFamily
                font.pixelSize: Theme.titleSize
                font.weight: Font.Medium
                color: Theme.text
                textFormat: Text.PlainText
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Capturing system audio and the default microphone")
                color: Theme.secondaryText
                font.pixelSize: Theme.bodySize
            }
        }

        VButton {
            id: stopButton
            objectName: "recordingStopButton"
            Layout.alignment: Qt.AlignHCenter
            title: "Stop Recording"
            font.pixelSize: Theme.title3Size
            configuration: VButtonConfiguration {
                tintColor: Theme.white
                backgroundColor: Theme.redFill
                horizontalSpace: 14
                verticalSpace: 5
            }
            action: function() { if (view.onStopAction) view.onStopAction() }
        }

        Item { Layout.fillHeight: true }
    }
}
