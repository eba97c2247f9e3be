import QtQuick
import QtTest
import Kestu.Components

Item {
    id: root
    width: 300
    height: 200

    Component {
        id: metal
        MetallicShader { width: 200; height: 80 }
    }

    TestCase {
        name: "MetallicShader"
        when: windowShown

        function test_speedZeroStandsStill() {
            const effect = createTemporaryObject(metal, root)
            effect.parameters.speed = 0
            const frames = effect.frameCount
            wait(150)
            compare(effect.time, 0)
            compare(effect.shaderArguments[1], 0)
            compare(effect.frameCount, frames, "no frame while the speed is 0")
            compare(effect.isAnimating, false)
        }

        function test_cornerRadius_data() {
            return [
                { tag: "capsule", capsule: true, radius: 12, expected: -1 },
                { tag: "rounded rectangle 0", capsule: false, radius: 0, expected: 0 },
                { tag: "rounded rectangle 30", capsule: false, radius: 30, expected: 30 },
            ]
        }
        function test_cornerRadius(data) {
            const effect = createTemporaryObject(metal, root, { capsule: data.capsule, cornerRadius: data.radius })
            compare(effect.shaderCornerRadius, data.expected)
            compare(effect.shaderArguments[2], data.expected)
        }

        function test_argumentsInOrder() {
            const effect = createTemporaryObject(metal, root)
            const p = effect.parameters
            const args = effect.shaderArguments
            compare(args.length, 13)
            compare(args[0], Qt.rect(0, 0, 200, 80))
            compare(args[3], effect.displayScale)
            compare(args[4], p.backgroundColor)
            compare(args[5], p.tintColor)
            compare(args.slice(6), [2, 0.1, 0.3, 0.3, 0.11, 1, 70], "the panel's shape numbers by default")
            p.angleDegrees = 45
            compare(effect.shaderArguments[12], 45)
        }

        function test_timeFollowsSpeedAndStart() {
            const effect = createTemporaryObject(metal, root, { animationStart: Date.now() - 10000 })
            tryVerify(() => effect.frameCount > 2)
            verify(effect.elapsed >= 10 && effect.elapsed < 20)
            fuzzyCompare(effect.time, Math.fround(0.5 * Math.fround(effect.elapsed)), 1e-6)
        }

        function test_newParametersKeepTheStart() {
            const effect = createTemporaryObject(metal, root)
            const start = effect.animationStart
            verify(!isNaN(start))
            effect.parameters.tintColor = "red"
            effect.parameters.repetition = 3
            effect.capsule = true
            compare(effect.animationStart, start)
            // Paused and resumed: time jumps to speed times the full span.
            effect.parameters.speed = 0
            wait(120)
            effect.parameters.speed = 1
            tryVerify(() => effect.time > 0.1)
            compare(effect.animationStart, start)
        }

        function test_givenStartIsKept() {
            const start = Date.now() - 5000
            const effect = createTemporaryObject(metal, root, { animationStart: start })
            compare(effect.animationStart, start)
        }
    }
}
