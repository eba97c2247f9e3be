// Playback of the selected meeting's recording: while it plays, the player's position is read
// four times a second; the reading stops by itself at the end, and once more after a pause so the
// shown position is where the player stopped.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include <QMetaObject>

namespace kestu {

void MeetingLibraryViewModel::seek(double seconds) { setPlayback(dependencies_.seekAudio->execute(seconds)); }

void MeetingLibraryViewModel::togglePlayback() {
    setPlayback(dependencies_.togglePlayback->execute(playback_.isPlaying));
    if (playback_.isPlaying) {
        record("meeting_audio_played");
        startPlaybackTimer();
    } else {
        cancelPlaybackTimer();
    }
}

void MeetingLibraryViewModel::pausePlayback() {
    if (!playback_.isPlaying) return;
    setPlayback(dependencies_.togglePlayback->execute(true));
    cancelPlaybackTimer();
}

void MeetingLibraryViewModel::startPlaybackTimer() {
    cancelPlaybackTimer();
    schedulePlaybackRead();
}

void MeetingLibraryViewModel::schedulePlaybackRead() {
    playbackTimer_ = clock_->callAfter(0.25, [this] {
        setPlayback(dependencies_.readPlayback->execute());
        if (!playback_.isPlaying) {
            // Played to the end or cleared: the timer ends by itself.
            playbackTimer_.reset();
            return;
        }
        schedulePlaybackRead();
    });
}

void MeetingLibraryViewModel::cancelPlaybackTimer() {
    if (!playbackTimer_) return;
    playbackTimer_.reset();
    // A cancelled timer wakes from its sleep and reads the player once more before it ends.
    QMetaObject::invokeMethod(
        this, [this] { setPlayback(dependencies_.readPlayback->execute()); }, Qt::QueuedConnection);
}

} // namespace kestu
