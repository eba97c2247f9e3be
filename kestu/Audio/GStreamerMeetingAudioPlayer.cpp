#include "kestu/Audio/MeetingAudioPlaying.h"

#include "kestu/Audio/PulseAudioCaptureSession.h"

#include "platform/media/PlaybinPlayer.h"

#include <cmath>

namespace kestu {

GStreamerMeetingAudioPlayer::GStreamerMeetingAudioPlayer(MeetingAssetStore assets, std::string audioSink)
    : assets_(std::move(assets)), audioSink_(std::move(audioSink)) {}

GStreamerMeetingAudioPlayer::~GStreamerMeetingAudioPlayer() = default;

MeetingPlaybackSnapshot GStreamerMeetingAudioPlayer::load(const MeetingID& meeting) {
    if (loadedMeetingID_ == meeting) return playbackSnapshot();
    if (player_) player_->stop();
    // Without either file the older name stands in the store's answer; the one missing is the
    // file Kestu writes, and the failure should name that.
    const auto recording = assets_.recordingExists(meeting)
                               ? assets_.recordingURL(meeting)
                               : assets_.meetingFolder(meeting) / MeetingAssetStore::recordingFileName;
    try {
        // The stream is marked as Kestu's own, so that a meeting recording meanwhile leaves it out.
        player_ = std::make_unique<platform::media::PlaybinPlayer>(
            recording,
            platform::media::PlayerOptions{audioSink_, {{PulseAudioCaptureSession::ownPlaybackProperty, "1"}}});
    } catch (...) {
        // Keeping the previous meeting's recording would play it under this meeting's name.
        clear();
        throw;
    }
    loadedMeetingID_ = meeting;
    return playbackSnapshot();
}

void GStreamerMeetingAudioPlayer::play() {
    if (player_) player_->play();
}

void GStreamerMeetingAudioPlayer::pause() {
    if (player_) player_->pause();
}

void GStreamerMeetingAudioPlayer::seek(double seconds) {
    if (!player_) return;
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    player_->seek(std::min(seconds, player_->duration()));
}

MeetingPlaybackSnapshot GStreamerMeetingAudioPlayer::playbackSnapshot() {
    if (!player_) return {};
    return MeetingPlaybackSnapshot{player_->isPlaying(), player_->currentTime(), player_->duration()};
}

void GStreamerMeetingAudioPlayer::clear() {
    if (player_) player_->stop();
    player_.reset();
    loadedMeetingID_.reset();
}

} // namespace kestu
