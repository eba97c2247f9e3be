import QtQuick
import QtTest
TestCase { name: "tst_MetallicShaderPixels"; function test_todo() { skip("todo") } }
