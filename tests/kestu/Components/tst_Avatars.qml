import QtQuick
import QtTest
TestCase { name: "tst_Avatars"; function test_todo() { skip("todo") } }
