import QtQuick
import QtTest
TestCase { name: "tst_MetallicShader"; function test_todo() { skip("todo") } }
