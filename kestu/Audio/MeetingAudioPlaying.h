// Playback of a meeting's recording: the player's interface and its GStreamer implementation.
#pragma once

#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Model/Meeting.h"

#include <memory>
#include <optional>
#include <string>

namespace platform::media {
class PlaybinPlayer;
}

namespace kestu {

// Used from the main thread only.
class MeetingAudioPlaying {
public:
    virtual ~MeetingAudioPlaying() = default;
    // Makes the meeting's recording the loaded one; throws the player's error when it cannot be
    // opened.
    virtual MeetingPlaybackSnapshot load(const MeetingID& meeting) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(double seconds) = 0;
    virtual MeetingPlaybackSnapshot playbackSnapshot() = 0;
    virtual void clear() = 0;
};

class GStreamerMeetingAudioPlayer : public MeetingAudioPlaying {
public:
    // `audioSink` is a GStreamer audio output element ("fakesink" in tests); empty lets GStreamer
    // choose the desktop's.
    explicit GStreamerMeetingAudioPlayer(MeetingAssetStore assets, std::string audioSink = {});
    ~GStreamerMeetingAudioPlayer() override;

    MeetingPlaybackSnapshot load(const MeetingID& meeting) override;
    void play() override;
    void pause() override;
    // Limited to 0 ... the duration; a time that is not a number means 0.
    void seek(double seconds) override;
    MeetingPlaybackSnapshot playbackSnapshot() override;
    void clear() override;

private:
    MeetingAssetStore assets_;
    std::string audioSink_;
    std::unique_ptr<platform::media::PlaybinPlayer> player_;
    std::optional<MeetingID> loadedMeetingID_;
};

} // namespace kestu
