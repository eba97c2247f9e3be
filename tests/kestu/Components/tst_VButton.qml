import QtQuick
import QtTest
TestCase { name: "tst_VButton"; function test_todo() { skip("todo") } }
