#pragma once

#include "platform/pulse/PlaybackSelection.h"
#include "platform/pulse/SerialQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace platform::pulse {

// A failure reported by libpulse. `code` is libpulse's error code (PA_ERR_...).
class PulseError : public std::runtime_error {
public:
    PulseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }
    // The sound server refused the client or the stream (PA_ERR_ACCESS).
    bool isAccessDenied() const noexcept { return code_ == accessDenied; }

    // libpulse's codes that callers look for.
    static constexpr int accessDenied = 1;  // PA_ERR_ACCESS
    static constexpr int noEntity = 5;      // PA_ERR_NOENTITY

private:
    int code_;
};

struct ServerInfo {
    std::string defaultSinkName;
    std::string defaultSourceName;
};

struct SourceInfo {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    bool isMonitor = false;  // the monitor of a sink: what it plays, not a microphone
};

// One buffer of interleaved 32-bit float samples.
struct CaptureBuffer {
    std::uint32_t channelCount = 0;
    std::uint32_t byteSize = 0;
    const float* data = nullptr;
};

enum class CaptureEvent {
    microphoneRemoved,         // the recorded microphone source went away
    defaultMicrophoneChanged,  // the server's default source is now another one
    connectionLost,            // the connection to the sound server failed
};

struct CaptureStreams {
    std::string microphoneSource;  // source name
    std::uint32_t microphoneIndex = 0;
    std::uint32_t sampleRate = 0;
    std::string microphoneStreamName;
    std::string systemStreamName;  // the name of every stream that records a playback stream
    OwnPlayback ownPlayback;
};

// Records the microphone and system audio from one sound server (PulseAudio, or PipeWire's pulse
// server) as float mono at one rate, and hands matching frames of both to a handler on a serial
// queue: the microphone's buffer first, the system audio's second.
//
// System audio is every playback stream on every output, each recorded on its own (a monitor
// stream of that stream) and mixed onto the microphone's timeline by its timing (StreamTimeline):
// a stream that starts, pauses or ends mid-meeting lands at that moment, and streams on outputs
// with clocks of their own are kept with the microphone's clock. Left out are the streams
// `ownPlayback` names, the streams of outputs that feed the microphone itself (a sink whose
// monitor the microphone remaps): what they play reaches the recording through the microphone,
// and the streams by which the server passes on sound that is recorded elsewhere (the output of a
// filter sink, a loopback of the microphone or of a sink's monitor: see playbackOrigin), so that
// what plays once is recorded once.
// On PulseAudio every output is read in short pieces while the streams are followed, which keeps
// it awake: a stream that starts on it then reaches its recording from its first moments, and at
// the moment it plays.
// Outputs and streams that come and go mid-meeting are followed. When the microphone stops
// delivering for a while, system audio goes on with silence in its place. Device and server
// events arrive on the same queue.
//
// The methods are called from one thread (not the queue's). Each capture has its own connection
// and libpulse thread.
class Capture {
public:
    using AudioHandler = std::function<void(std::span<const CaptureBuffer> buffers)>;
    using EventHandler = std::function<void(CaptureEvent event)>;

    // `server` is a libpulse server address; empty means the usual one ($PULSE_SERVER, or the
    // user's session server). Touches nothing.
    Capture(SerialQueue& queue, std::string applicationName, std::string server = {});
    ~Capture();

    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Each of these throws PulseError.
    void connect();
    ServerInfo serverInfo();
    std::optional<SourceInfo> source(const std::string& name);
    void createStreams(const CaptureStreams& streams);
    // Starts watching the microphone, the default source and the connection, and following the
    // playback streams.
    void observe(EventHandler handler);
    // Connects the microphone's stream and one stream per playback stream playing now, and
    // returns once the microphone records and those streams deliver (a few seconds at most). The
    // recording begins where they do: what an application played before its stream's recording
    // was linked never reaches it, and the microphone's first moments are left out with it.
    void start(AudioHandler handler);

    // Waits until the sound until now has arrived (a second at most): the microphone's and every
    // playback stream's last pieces, and a stream that began just before. Then disconnects the
    // streams and hands over, on the queue and before it returns, what was not handed over yet,
    // up to a little past the moment of the call (the time a delivery takes); no audio is queued
    // after that. Never throws.
    void stop() noexcept;
    // Stops, ends the event reports and closes the connection. Once it returns, no handler runs
    // any more: one under way has finished (unless it is called from that handler). Never throws.
    void disconnect() noexcept;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::pulse
