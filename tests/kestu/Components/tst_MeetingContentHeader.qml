import QtQuick
import QtTest
import Kestu.Components
import Kestu.TestSupport

Item {
    id: root
    width: 500
    height: 200

    Component {
        id: headerComponent
        MeetingContentHeader {
            width: 460
            x: 20
            title: "Transcription"
            metadata: "Parakeet TDT v3 · English"
            actionTitle: "Retranscribe"
            actionHelp: "Transcribe the recording again"
        }
    }
    Component {
        id: fakeOperation
        FakeOperation {}
    }
    SignalSpy { id: copies; signalName: "copy" }

    TestCase {
        name: "MeetingContentHeader"
        when: windowShown

        function init() { copies.clear() }

        function test_disabledActionKeepsCopyEnabled() {
            const header = createTemporaryObject(headerComponent, root, { isActionDisabled: true })
            copies.target = header
            let runs = 0
            header.action = () => { ++runs }
            mouseClick(header.actionButton)
            compare(runs, 0)
            compare(header.actionButton.button.enabled && header.actionButton.enabled, false)
            compare(header.copyButton.enabled, true)
            mouseClick(header.copyButton)
            compare(copies.count, 1)
        }

        function test_actionRunsAsynchronously() {
            const header = createTemporaryObject(headerComponent, root)
            const operation = createTemporaryObject(fakeOperation, root)
            header.action = () => operation
            mouseClick(header.actionButton)
            compare(header.actionButton.isLoading, true)
            compare(header.copyButton.enabled, true)
            operation.finish()
            tryCompare(header.actionButton, "isLoading", false)
        }

        function test_longMetadataKeepsCopyAtTheTrailingEdge() {
            const header = createTemporaryObject(headerComponent, root,
                { metadata: "Parakeet TDT v3 · English · ".repeat(20) })
            const metadata = findChild(header, "metadata")
            compare(metadata.x, 0)
            verify(metadata.width <= header.width)
            verify(metadata.lineCount > 1, "long metadata wraps")
            const copy = header.copyButton
            const right = copy.mapToItem(header, copy.width, 0).x
            fuzzyCompare(right, header.width, 0.5)
            const action = header.actionButton
            compare(action.mapToItem(header, 0, 0).x, 10, "an empty picker slot, then the action 10 px on")
        }

        function test_textsAndHelp() {
            const header = createTemporaryObject(headerComponent, root)
            compare(header.copyButton.help, "Copy transcription")
            compare(header.actionButton.help, "Transcribe the recording again")
            compare(findChild(header, "title").font.pixelSize, Theme.title2Size)
            header.title = "Summary"
            compare(header.copyButton.help, "Copy summary")
        }

        function test_onlyCopyAndItsHelpAreTranslated() {
            const header = createTemporaryObject(headerComponent, root, { title: "Copy", actionTitle: "Copy" })
            TestSupport.installTranslations({ "Copy": "Kopieren", "Copy %1": "%1 kopieren" })
            try {
                compare(header.copyButton.title, "Kopieren")
                compare(header.copyButton.help, "copy kopieren")
                compare(findChild(header, "title").text, "Copy")
                compare(findChild(header.actionButton, "titleText").text, "Copy")
            } finally {
                TestSupport.removeTranslations()
            }
        }
    }
}
