import QtQuick
import QtTest
TestCase { name: "tst_VMenu"; function test_todo() { skip("todo") } }
