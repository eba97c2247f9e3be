// The five operations on the recording player. They run where the player lives (the main
// thread) and return what the player reports.
#pragma once

#include "kestu/Audio/MeetingAudioPlaying.h"
#include "kestu/Model/Meeting.h"

#include <memory>

namespace kestu {

class LoadMeetingAudioUseCase {
public:
    virtual ~LoadMeetingAudioUseCase() = default;
    // Keeps the player when the meeting's recording is loaded already; the player's failure to
    // open the recording is thrown.
    virtual MeetingPlaybackSnapshot execute(const Meeting& meeting) = 0;
};

class ToggleMeetingAudioPlaybackUseCase {
public:
    virtual ~ToggleMeetingAudioPlaybackUseCase() = default;
    // Pauses when `isPlaying`, else plays.
    virtual MeetingPlaybackSnapshot execute(bool isPlaying) = 0;
};

class SeekMeetingAudioUseCase {
public:
    virtual ~SeekMeetingAudioUseCase() = default;
    virtual MeetingPlaybackSnapshot execute(double seconds) = 0;
};

class ReadMeetingAudioPlaybackUseCase {
public:
    virtual ~ReadMeetingAudioPlaybackUseCase() = default;
    virtual MeetingPlaybackSnapshot execute() = 0;
};

class ClearMeetingAudioUseCase {
public:
    virtual ~ClearMeetingAudioUseCase() = default;
    virtual void execute() = 0;
};

struct DefaultLoadMeetingAudioUseCase final : LoadMeetingAudioUseCase {
    std::shared_ptr<MeetingAudioPlaying> player;

    explicit DefaultLoadMeetingAudioUseCase(std::shared_ptr<MeetingAudioPlaying> player) : player(std::move(player)) {}
    MeetingPlaybackSnapshot execute(const Meeting& meeting) override { return player->load(meeting.id()); }
};

struct DefaultToggleMeetingAudioPlaybackUseCase final : ToggleMeetingAudioPlaybackUseCase {
    std::shared_ptr<MeetingAudioPlaying> player;

    explicit DefaultToggleMeetingAudioPlaybackUseCase(std::shared_ptr<MeetingAudioPlaying> player)
        : player(std::move(player)) {}
    MeetingPlaybackSnapshot execute(bool isPlaying) override {
        if (isPlaying) {
            player->pause();
        } else {
            player->play();
        }
        return player->playbackSnapshot();
    }
};

// The player clamps the time to the recording: negative and not-a-number times to 0, times past
// the end to the duration.
struct DefaultSeekMeetingAudioUseCase final : SeekMeetingAudioUseCase {
    std::shared_ptr<MeetingAudioPlaying> player;

    explicit DefaultSeekMeetingAudioUseCase(std::shared_ptr<MeetingAudioPlaying> player) : player(std::move(player)) {}
    MeetingPlaybackSnapshot execute(double seconds) override {
        player->seek(seconds);
        return player->playbackSnapshot();
    }
};

struct DefaultReadMeetingAudioPlaybackUseCase final : ReadMeetingAudioPlaybackUseCase {
    std::shared_ptr<MeetingAudioPlaying> player;

    explicit DefaultReadMeetingAudioPlaybackUseCase(std::shared_ptr<MeetingAudioPlaying> player)
        : player(std::move(player)) {}
    MeetingPlaybackSnapshot execute() override { return player->playbackSnapshot(); }
};

struct DefaultClearMeetingAudioUseCase final : ClearMeetingAudioUseCase {
    std::shared_ptr<MeetingAudioPlaying> player;

    explicit DefaultClearMeetingAudioUseCase(std::shared_ptr<MeetingAudioPlaying> player) : player(std::move(player)) {}
    void execute() override { player->clear(); }
};

} // namespace kestu
