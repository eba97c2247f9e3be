import QtQuick
import QtTest
import Kestu.Components
import Kestu.TestSupport

// Under OpenGL the band blurs the content under it: sharp black and white stripes turn grey at
// the window's edge and stay sharp below the band.
Rectangle {
    id: root
    width: 300
    height: 300
    color: Theme.window

    ListView {
        id: list
        anchors.fill: parent
        model: 200
        delegate: Rectangle {
            required property int index
            width: ListView.view.width
            height: 4
            color: index % 2 ? "black" : "white"
        }
    }
    ScrollEdgeBlur {
        id: blur
        anchors.fill: list
        flickable: list
        edges: Qt.TopEdge
        bandHeight: 60
        revealDistance: 40
    }

    TestCase {
        name: "ScrollEdgeBlurPixels"
        when: windowShown

        function lightness(c) { return (c.r + c.g + c.b) / 3 }

        function test_bandBlursTheContentUnderIt() {
            verify(GraphicsInfo.api !== GraphicsInfo.Software, "runs on OpenGL")
            verify(findChild(blur, "topBand").usesBlur)
            list.contentY = 200
            compare(blur.topVisibility, 1)
            wait(100)
            // At the edge the stripes are blurred towards one grey: a black and a white row next to
            // each other come out close (the window tint alone would leave them 0.45 apart).
            for (let y = 1; y < 8; ++y) {
                const l = lightness(TestSupport.pixelColor(list, 150, y))
                const neighbour = lightness(TestSupport.pixelColor(list, 150, y + 2))
                verify(l > 0.15 && l < 0.95, "grey at y " + y + ": " + l)
                verify(Math.abs(neighbour - l) < 0.25, "blurred at y " + y + ": " + l + " " + neighbour)
            }
            // Below the band: sharp stripes again.
            const a = lightness(TestSupport.pixelColor(list, 150, 201))
            const b = lightness(TestSupport.pixelColor(list, 150, 205))
            verify(Math.abs(a - b) > 0.9, "sharp below the band: " + a + " " + b)
        }

        function test_noBandAtRest() {
            list.contentY = 0
            compare(blur.topVisibility, 0)
            wait(100)
            const a = lightness(TestSupport.pixelColor(list, 150, 1))
            const b = lightness(TestSupport.pixelColor(list, 150, 5))
            verify(Math.abs(a - b) > 0.9, "sharp at the top at rest: " + a + " " + b)
        }
    }
}
