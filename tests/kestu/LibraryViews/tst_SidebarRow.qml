import QtQuick
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews

TestCase {
    id: testCase
    name: "SidebarRow"
    width: 300
    height: 200
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component { id: rowComponent; MeetingSidebarRow { width: 260 } }

    function colorsEqual(a, b) { return Qt.colorEqual(a, b) }

    function test_statusAndSelectionDecideIconColourAndSubtitle() {
        const fixture = createTemporaryObject(fixtureComponent, testCase)
        const viewModel = fixture.create()
        const started = new Date(2026, 2, 14, 9, 5)
        const statuses = ["recording", "processing", "completed", "failed", "interrupted"]
        const expected = {
            recording: { symbol: "record.circle.fill", colour: Theme.red, subtitle: "Recording" },
            processing: { symbol: "", colour: null, subtitle: "Creating transcript" },
            completed: { symbol: "checkmark.circle.fill", colour: Theme.green, subtitle: LibraryText.mediumDateShortTime(started) },
            failed: { symbol: "exclamationmark.triangle.fill", colour: Theme.orange, subtitle: "Transcription failed" },
            interrupted: { symbol: "exclamationmark.triangle.fill", colour: Theme.orange, subtitle: "Interrupted" },
        }
        fixture.setMeetings(statuses.map(s => ({ title: "Meeting " + s, status: s, startedAt: started,
                                                  failureMessage: "The disk is full", duration: 3725 })))
        verify(expected.completed.subtitle.length > 0)
        for (let i = 0; i < statuses.length; ++i) {
            for (const selected of [false, true]) {
                const status = statuses[i]
                const e = expected[status]
                const row = createTemporaryObject(rowComponent, testCase, { meeting: viewModel.meetings[i], isSelected: selected })
                const label = status + (selected ? " selected" : "")
                compare(row.subtitleItem.text, e.subtitle, label)
                compare(row.titleItem.text, "Meeting " + status, label)
                compare(row.statusSymbol.visible, e.symbol !== "", label)
                compare(row.progressIndicator.visible, status === "processing", label)
                if (e.symbol !== "") {
                    compare(row.statusSymbol.name, e.symbol, label)
                    verify(colorsEqual(row.statusSymbol.color, selected ? Theme.text : e.colour), label)
                }
                // Never the failure message nor the duration.
                verify(row.subtitleItem.text.indexOf("disk") < 0, label)
                verify(row.subtitleItem.text.indexOf("1:02") < 0, label)
                verify(row.height >= 44, label)
            }
        }
    }

    // A change of status animates the old icon out while the new one comes in, in both
    // directions between symbols and the progress indicator; the first meeting a row gets shows at
    // once.
    function test_aStatusChangeReplacesTheIconBothWays() {
        const fixture = createTemporaryObject(fixtureComponent, testCase)
        const viewModel = fixture.create()
        fixture.setMeetings(["recording", "processing", "completed"].map(s => ({ title: s, status: s })))
        const byStatus = {}
        for (const m of viewModel.meetings) byStatus[m.status] = m
        const row = createTemporaryObject(rowComponent, testCase, { meeting: byStatus.recording })
        verify(!row.outgoingIcon.visible, "nothing leaves when the row is made")
        verify(!row.iconTransition.running)

        const steps = [
            { to: "processing", outgoingSymbol: true, outgoingName: "record.circle.fill", incomingIndicator: true },
            { to: "completed", outgoingSymbol: false, incomingIndicator: false },
            { to: "recording", outgoingSymbol: true, outgoingName: "checkmark.circle.fill", incomingIndicator: false },
        ]
        for (const step of steps) {
            row.meeting = byStatus[step.to]
            verify(row.iconTransition.running, step.to)
            verify(row.outgoingIcon.visible, step.to)
            const outgoingSymbol = findChild(row.outgoingIcon, "outgoingSymbol")
            const outgoingIndicator = findChild(row.outgoingIcon, "outgoingIndicator")
            compare(outgoingSymbol.visible, step.outgoingSymbol, step.to)
            compare(outgoingIndicator.visible, !step.outgoingSymbol, step.to)
            if (step.outgoingSymbol) compare(outgoingSymbol.name, step.outgoingName, step.to)
            compare(row.progressIndicator.visible, step.incomingIndicator, step.to)
            // Midway the old icon is fading and shrinking while the new one grows.
            tryVerify(() => row.outgoingIcon.opacity < 0.9 && row.outgoingIcon.scale < 1, 2000, step.to)
            tryCompare(row.iconTransition, "running", false, 3000)
            verify(!row.outgoingIcon.visible, step.to)
            compare(findChild(row, "incomingIcon").opacity, 1)
            compare(findChild(row, "incomingIcon").scale, 1)
        }
    }

    function test_aLongTitleStaysOnOneLine() {
        const fixture = createTemporaryObject(fixtureComponent, testCase)
        const viewModel = fixture.create()
        fixture.setMeetings([{ title: "A very long meeting title that goes on and on about the quarterly planning of everything", status: "completed" }])
        const row = createTemporaryObject(rowComponent, testCase, { meeting: viewModel.meetings[0] })
        waitForRendering(row)
        compare(row.titleItem.lineCount, 1)
        verify(row.titleItem.truncated)
        compare(row.height, 44)
    }
}
