import QtQuick
import QtTest
import Kestu.Components
import Kestu.TestSupport

// The desktop's animation setting (GSettings, memory backend in tests) is followed live.
TestCase {
    name: "ReduceMotion"

    function cleanup() {
        TestSupport.setDesktopSetting("org.gnome.desktop.interface", "enable-animations", true)
        tryCompare(ReduceMotion, "reduced", false)
    }

    function test_settingFlipsTheFlagLive() {
        compare(ReduceMotion.reduced, false)
        compare(Theme.duration(300), 300)
        verify(TestSupport.setDesktopSetting("org.gnome.desktop.interface", "enable-animations", false))
        tryCompare(ReduceMotion, "reduced", true)
        compare(Theme.reduceMotion, true)
        compare(Theme.duration(300), 0)
        verify(TestSupport.setDesktopSetting("org.gnome.desktop.interface", "enable-animations", true))
        tryCompare(ReduceMotion, "reduced", false)
        compare(Theme.duration(300), 300)
    }
}
