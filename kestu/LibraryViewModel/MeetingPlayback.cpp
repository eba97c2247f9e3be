#include "kestu/LibraryViewModel/MeetingPlayback.h"

#include <QMetaObject>

#include <utility>

namespace kestu {

MeetingPlayback::MeetingPlayback(Dependencies dependencies, std::shared_ptr<LibraryClock> clock,
                                 std::function<void()> onPlay, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)), clock_(std::move(clock)), onPlay_(std::move(onPlay)) {}

MeetingPlayback::~MeetingPlayback() { timer_.reset(); }

void MeetingPlayback::setSnapshot(MeetingPlaybackSnapshot snapshot) {
    if (snapshot_ == snapshot) return;
    snapshot_ = snapshot;
    emit playbackChanged();
}

void MeetingPlayback::load(const Meeting& meeting) {
    failedLoad_.reset();
    try {
        setSnapshot(dependencies_.loadAudio->execute(meeting));
    } catch (...) {
        setSnapshot({});
        failedLoad_ = meeting;
        throw;
    }
}

void MeetingPlayback::clear() {
    failedLoad_.reset();
    dependencies_.clearAudio->execute();
    setSnapshot({});
}

void MeetingPlayback::seek(double seconds) { setSnapshot(dependencies_.seekAudio->execute(seconds)); }

void MeetingPlayback::toggle() {
    // The file may have come back since; if not, this failure is the answer to the user's Play.
    if (failedLoad_) load(Meeting(*failedLoad_));
    setSnapshot(dependencies_.togglePlayback->execute(snapshot_.isPlaying));
    if (snapshot_.isPlaying) {
        if (onPlay_) onPlay_();
        stopReading();
        scheduleRead();
    } else {
        stopReading();
    }
}

void MeetingPlayback::pause() {
    if (!snapshot_.isPlaying) return;
    setSnapshot(dependencies_.togglePlayback->execute(true));
    stopReading();
}

void MeetingPlayback::scheduleRead() {
    timer_ = clock_->callAfter(0.25, [this] {
        setSnapshot(dependencies_.readPlayback->execute());
        if (!snapshot_.isPlaying) {
            // Played to the end or cleared: the reading ends by itself.
            timer_.reset();
            return;
        }
        scheduleRead();
    });
}

void MeetingPlayback::stopReading() {
    if (!timer_) return;
    timer_.reset();
    // A cancelled timer wakes from its sleep and reads the player once more before it ends.
    QMetaObject::invokeMethod(
        this, [this] { setSnapshot(dependencies_.readPlayback->execute()); }, Qt::QueuedConnection);
}

} // namespace kestu
