import QtQuick
import QtTest
TestCase { name: "tst_MeetingContentHeader"; function test_todo() { skip("todo") } }
