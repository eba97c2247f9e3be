import QtQuick
import Kestu.Components

// A small circular progress indicator: an open ring turning in `color`.
Item {
    id: spinner

    property color color: Theme.text
    property real lineWidth: Math.max(1.5, width / 8)
    property bool running: visible

    implicitWidth: 14
    implicitHeight: 14

    Canvas {
        id: ring
        anchors.fill: parent
        onPaint: {
            const context = getContext("2d")
            context.reset()
            const radius = (Math.min(width, height) - spinner.lineWidth) / 2
            context.lineWidth = spinner.lineWidth
            context.lineCap = "round"
            context.strokeStyle = spinner.color
            context.beginPath()
            context.arc(width / 2, height / 2, radius, 0, Math.PI * 1.5)
            context.stroke()
        }
        Connections {
            target: spinner
            function onColorChanged() { ring.requestPaint() }
        }

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: spinner.running
        }
    }
}
