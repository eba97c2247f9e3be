import QtQuick
import QtTest
TestCase { name: "tst_Gallery"; function test_todo() { skip("todo") } }
