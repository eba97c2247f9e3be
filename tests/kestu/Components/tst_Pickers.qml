import QtQuick
import QtTest
TestCase { name: "tst_Pickers"; function test_todo() { skip("todo") } }
