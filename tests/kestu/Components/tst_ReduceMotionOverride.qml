import QtQuick
import QtTest
import Kestu.Components
import Kestu.TestSupport

// KESTU_REDUCE_MOTION=1 (set for this test) wins over the desktop setting.
TestCase {
    id: testCase
    name: "ReduceMotionOverride"

    function test_environmentOverridesTheSetting() {
        compare(TestSupport.env("KESTU_REDUCE_MOTION"), "1")
        compare(ReduceMotion.reduced, true)
        TestSupport.setDesktopSetting("org.gnome.desktop.interface", "enable-animations", true)
        wait(50)
        compare(ReduceMotion.reduced, true)
        compare(Theme.duration(500), 0)
    }

    Component {
        id: symbolComponent
        Symbol { name: "record.circle.fill"; effect: "pulse" }
    }

    function test_symbolEffectsStandStill() {
        const symbol = createTemporaryObject(symbolComponent, testCase)
        verify(!symbol.isAnimating)
        compare(symbol.opacity, 1)
    }
}
