import QtQuick
import QtTest
import Kestu.Components
import Kestu.Library
import Kestu.Test.LibraryViews
import Kestu.TestSupport

// Play and pause through the GStreamer player (silent sink) and the view model's real timer.
TestCase {
    id: testCase
    name: "RealPlayback"
    width: 500
    height: 120
    visible: true
    when: windowShown

    Component { id: fixtureComponent; ViewsFixture {} }
    Component { id: controlsComponent; MeetingPlaybackControlsView { width: 460 } }

    function test_playThenPauseMovesTheElapsedTime() {
        const fixture = createTemporaryObject(fixtureComponent, testCase)
        const viewModel = fixture.create({ realPlayer: true })
        // Long enough that a starved machine (a sanitized build beside other work) cannot reach
        // the end while the test still waits for the clock to move.
        const ids = fixture.setMeetings([{ title: "Recorded", duration: 30 }])
        verify(fixture.addRecording(ids[0], 30))
        viewModel.selectedMeetingID = ids[0]
        viewModel.refreshSelection()
        const controls = createTemporaryObject(controlsComponent, testCase, { viewModel: viewModel })
        tryVerify(() => Math.abs(controls.duration - 30) < 0.05, 60000)
        compare(controls.elapsedText, "00:00")
        compare(controls.remainingText, "−00:30")
        verify(TestSupport.saveScreenshot(controls, "playback-real-loaded.png").length > 0)
        mouseClick(controls.playButton)
        tryCompare(controls, "isPlaying", true, 60000)
        // The view model's timer refreshes the snapshot while it plays.
        tryVerify(() => controls.currentTime >= 1.2, 60000)
        mouseClick(controls.playButton)
        tryCompare(controls, "isPlaying", false, 60000)
        // The clock shows where the pause landed: on a busy machine it may land seconds after the
        // click (at 3 s under AddressSanitizer beside busy loops).
        const paused = controls.currentTime
        verify(paused >= 1.2 && paused < 30, paused)
        compare(controls.elapsedText, (paused < 10 ? "00:0" : "00:") + Math.floor(paused))
        wait(600)
        verify(Math.abs(controls.currentTime - paused) < 0.05)
        verify(TestSupport.saveScreenshot(controls, "playback-real-paused.png").length > 0)
        // Seeking by the bar moves the real player.
        mouseClick(controls.scrubber, controls.scrubber.width * 0.6, 14)
        tryVerify(() => Math.abs(controls.currentTime - 18) < 0.1, 60000)
        verify(controls.remainingText.startsWith("−00:1"), controls.remainingText)
        // The bar's fill follows the seek (after its short animation).
        tryVerify(() => Math.abs(controls.scrubber.fill.width - controls.scrubber.bar.width * 18 / 30) < 2, 5000,
                  "fill " + controls.scrubber.fill.width + " of " + controls.scrubber.bar.width)
        verify(TestSupport.saveScreenshot(controls, "playback-real-seeked.png").length > 0)
    }
}
