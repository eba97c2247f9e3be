import QtQuick
import QtTest
TestCase { name: "tst_ScrollEdgeBlurPixels"; function test_todo() { skip("todo") } }
