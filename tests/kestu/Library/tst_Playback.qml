import QtQuick
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews
import Kestu.TestSupport

TestCase {
    id: testCase
    name: "Playback"
    width: 500
    height: 120
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component { id: controlsComponent; MeetingPlaybackControlsView { width: 460 } }
    Component { id: scrubberComponent; PlaybackScrubber { width: 400 } }

    function test_remainingAndElapsedTexts() {
        const rows = [
            // duration, current, elapsed, remaining
            [0, 0, "00:00", "00:00"],
            [10, 9, "00:09", "−00:01"],
            [10, 9.5, "00:09", "00:00"],
            [10, 12, "00:12", "00:00"],
            [3725, 0, "00:00", "−01:02:05"],
            [7200, 3725, "01:02:05", "−57:55"],
            [NaN, 3, "00:03", "00:00"],
        ]
        for (const r of rows) {
            compare(LibraryText.clock(r[1]), r[2], JSON.stringify(r))
            compare(LibraryText.remaining(r[0], r[1]), r[3], JSON.stringify(r))
        }
    }

    function test_theScrubberClampsAndIgnoresAMissingRecording() {
        const rows = [
            // duration, value, x, seeks to (null: nothing), fill
            [100, 50, 200, 50, 0.5],
            [100, 50, -40, 0, 0.5],
            [100, 50, 900, 100, 0.5],
            [100, 150, 100, 25, 1],
            [0, 0, 200, null, 0],
            [NaN, 3, 200, null, 0],
        ]
        for (const r of rows) {
            let sought = null
            const scrubber = createTemporaryObject(scrubberComponent, testCase, { duration: r[0], value: r[1] })
            scrubber.seekRequested.connect((s) => sought = s)
            compare(scrubber.fillFraction, r[4], JSON.stringify(r))
            scrubber.seekTo(r[2])
            compare(sought, r[3], JSON.stringify(r))
            compare(scrubber.accessibleSlider.to, Math.max(1, isFinite(r[0]) ? r[0] : 0))
            compare(scrubber.accessibleSlider.value, Math.min(Math.max(isFinite(r[1]) ? r[1] : 0, 0), isFinite(r[0]) ? r[0] : 0))
            // A value set by assistive technology: clamped, and ignored without a recording.
            sought = null
            scrubber.accessibleSlider.accept(1e9)
            compare(sought, r[3] === null ? null : r[0], JSON.stringify(r))
        }
    }

    function test_theBarGrowsWhileHoveredAndDragged() {
        let sought = []
        const scrubber = createTemporaryObject(scrubberComponent, testCase, { duration: 100, value: 0 })
        scrubber.seekRequested.connect((s) => sought.push(s))
        compare(scrubber.barHeight, 3)
        mouseMove(scrubber, 100, 14)
        tryCompare(scrubber, "barHeight", 5)
        mousePress(scrubber, 100, 14)
        compare(scrubber.barHeight, 10)
        tryCompare(scrubber.bar, "scale", 1.01)
        // A press without movement seeks to the pressed point; each drag step seeks.
        compare(sought[0], 25)
        mouseMove(scrubber, 200, 14)
        mouseMove(scrubber, 600, 14)
        mouseRelease(scrubber, 600, 14)
        compare(sought.slice(-2), [50, 100])
        compare(scrubber.barHeight, 3)
    }

    function test_playPauseAndSeekGoToTheViewModel() {
        const fixture = createTemporaryObject(fixtureComponent, testCase)
        const viewModel = fixture.create()
        const ids = fixture.setMeetings([{ title: "Done" }])
        viewModel.selectedMeetingID = ids[0]
        viewModel.refreshSelection()
        const controls = createTemporaryObject(controlsComponent, testCase, { viewModel: viewModel })
        tryCompare(controls, "duration", 120)
        compare(controls.remainingText, "−02:00")
        compare(controls.playButton.Accessible.name, "Play recording")
        mouseClick(controls.playButton)
        tryCompare(controls, "isPlaying", true)
        compare(controls.playButton.Accessible.name, "Pause recording")
        fixture.advanceClock(1.0)
        mouseClick(controls.playButton)
        tryCompare(controls, "isPlaying", false)
        compare(controls.playButton.Accessible.name, "Play recording")
        controls.scrubber.seekTo(controls.scrubber.width / 2)
        tryCompare(controls, "currentTime", 60)
        compare(controls.elapsedText, "01:00")
        compare(controls.remainingText, "−01:00")
    }
}
