#pragma once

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

struct SinkInfo {
    std::uint32_t index = 0;
    std::string name;
    std::string monitorSourceName;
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
    std::string systemSource;      // the monitor source of the speakers
    // The speakers (the sink whose monitor systemSource is). While observed, system audio follows
    // the default sink to another output; empty keeps it on systemSource.
    std::string systemSink;
    std::uint32_t sampleRate = 0;
    std::string microphoneStreamName;
    std::string systemStreamName;
};

// Records the microphone and the speakers' monitor from one sound server (PulseAudio, or
// PipeWire's pulse server) as float mono at one rate, and hands matching frames of both to a
// handler on a serial queue: the microphone's buffer first, the system audio's second. When one
// side stops delivering (it starts late, or stalls for more than half a second), the other goes on
// with silence in its place. When the default sink changes (headphones plugged in, say), system
// audio moves to the new sink's monitor. Device and server events arrive on the same queue.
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
    std::optional<SinkInfo> sink(const std::string& name);
    void createStreams(const CaptureStreams& streams);
    // Starts watching the microphone, the default source and the connection, and following the
    // default sink.
    void observe(EventHandler handler);
    // Connects both streams and returns once both record.
    void start(AudioHandler handler);

    // Disconnects the streams; what they delivered and was not handed over yet is dropped, and no
    // audio is queued after this returns. Never throws.
    void stop() noexcept;
    // Stops, ends the event reports and closes the connection. Never throws.
    void disconnect() noexcept;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::pulse
