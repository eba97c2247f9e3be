import QtQuick
import QtTest
import Kestu.Components
import Kestu.TestSupport

// Under OpenGL the liquid-metal effect draws, moves over time and leaves the outside of its shape
// untouched.
Rectangle {
    id: root
    width: 320
    height: 200
    color: "#ff00ff"

    MetallicShader {
        id: effect
        x: 20
        y: 20
        width: 240
        height: 80
        capsule: true
        animationStart: Date.now() - 3000
        parameters.backgroundColor: "#202024"
        parameters.tintColor: "#e8e8f0"
        parameters.speed: 1
    }

    TestCase {
        name: "MetallicShaderPixels"
        when: windowShown

        function colourAt(x, y) { return TestSupport.pixelColor(effect, x, y) }
        function same(a, b) {
            return Math.abs(a.r - b.r) < 0.02 && Math.abs(a.g - b.g) < 0.02 && Math.abs(a.b - b.b) < 0.02
        }

        function test_drawsUnderOpenGL() {
            verify(GraphicsInfo.api !== GraphicsInfo.Software, "runs on OpenGL")
            tryVerify(() => effect.frameCount > 3)
            const centre = colourAt(120, 40)
            verify(!same(centre, Qt.color("#ff00ff")), "the effect paints its shape: " + centre)
        }

        function test_outsideTheShapeIsClear_data() {
            return [
                { tag: "capsule corner", capsule: true, radius: 0, x: 2, y: 2 },
                { tag: "capsule end", capsule: true, radius: 0, x: 4, y: 12 },
                { tag: "rounded corner", capsule: false, radius: 30, x: 3, y: 3 },
            ]
        }
        function test_outsideTheShapeIsClear(data) {
            effect.capsule = data.capsule
            effect.cornerRadius = data.radius
            wait(100)
            compare(same(colourAt(data.x, data.y), Qt.color("#ff00ff")), true)
            // Just inside the shape it is painted.
            verify(!same(colourAt(120, 3), Qt.color("#ff00ff")))
        }

        function test_framesChangeOverTime() {
            effect.capsule = true
            const samples = [[40, 40], [120, 40], [200, 40], [80, 20], [160, 60]]
            const before = samples.map(p => colourAt(p[0], p[1]))
            wait(700)
            const after = samples.map(p => colourAt(p[0], p[1]))
            verify(before.some((c, i) => !same(c, after[i])), "the metal moves")
        }

        function test_speedZeroStandsStill() {
            effect.parameters.speed = 0
            try {
                wait(100)
                const before = colourAt(120, 40)
                const frames = effect.frameCount
                wait(400)
                compare(effect.frameCount, frames)
                verify(same(before, colourAt(120, 40)))
            } finally {
                effect.parameters.speed = 1
            }
        }
    }
}
