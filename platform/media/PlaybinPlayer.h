#pragma once

#include "platform/media/MediaError.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::media {

struct PlayerOptions {
    // GStreamer element factory for the audio output ("pulsesink", "fakesink"); empty lets
    // playbin choose the desktop's output.
    std::string audioSink;
    // Properties the sound server shows on the playback stream (an output that has none, such as
    // fakesink, ignores them).
    std::vector<std::pair<std::string, std::string>> streamProperties;
};

// One audio file played through GStreamer's playbin. Used from one thread; GStreamer plays on
// threads of its own, and the state read here is the state at the moment of the call.
class PlaybinPlayer {
public:
    // Opens the file and prepares it, paused at the start. Throws MediaError with GStreamer's
    // message when the file cannot be opened or played.
    explicit PlaybinPlayer(const std::filesystem::path& file, const PlayerOptions& options = {});
    ~PlaybinPlayer();

    PlaybinPlayer(const PlaybinPlayer&) = delete;
    PlaybinPlayer& operator=(const PlaybinPlayer&) = delete;

    // Plays from the current position. After the output failed (the sound server went away) the
    // file is prepared again first; while that still fails the player stays stopped.
    void play();
    void pause();
    // Stops and rewinds to the start.
    void stop();
    // Moves to `seconds` (callers keep it within 0 ... duration).
    void seek(double seconds);

    // False after pause, stop, and once playback reached the end (which rewinds to the start).
    bool isPlaying();
    double currentTime();
    double duration() const noexcept { return duration_; }

private:
    struct Pipeline;
    void pollBus();
    void rewind();
    // Takes the pipeline down after its output failed; prepare() sets it up again, false when it
    // still cannot play.
    void release();
    void dropBusMessages();  // what the bus holds now belongs to a stream that is gone
    bool prepare();
    void build();  // a new pipeline for the file, not prepared yet

    std::string uri_;
    PlayerOptions options_;
    std::unique_ptr<Pipeline> pipeline_;
    double duration_ = 0;
    double lastPosition_ = 0;
    bool playing_ = false;
    bool released_ = false;
    bool awaitingFirstPlay_ = false;
    bool broken_ = false;  // the pipeline failed to prepare: the next prepare() builds a new one
};

}  // namespace platform::media
