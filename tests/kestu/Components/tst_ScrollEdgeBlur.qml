import QtQuick
import QtTest
TestCase { name: "tst_ScrollEdgeBlur"; function test_todo() { skip("todo") } }
