// One recording run: captures the default microphone and what every other application plays, on
// any output, through the sound server (Kestu's own playback left out), feeds each delivery to the
// recording writer, reports the first interruption or encoding failure, and on stop closes the
// file and returns its duration.
// Private to kestu/Audio: the meeting recorder creates one per recording.
#pragma once

#include "kestu/Audio/MeetingAACWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::pulse {
class Capture;
class SerialQueue;
enum class CaptureEvent;
struct CaptureBuffer;
}

namespace kestu {

class PulseAudioCaptureSession {
public:
    using InterruptionHandler = std::function<void(const std::string& text)>;

    // The name of the capture thread.
    static constexpr const char* captureQueueLabel = "com.tarnowvelisk.kestu.meeting-core-audio";
    // What the sound server shows of the recording.
    static constexpr const char* clientName = "Kestu Meeting Capture";
    static constexpr const char* microphoneStreamName = "Kestu Meeting Microphone";
    static constexpr const char* systemAudioStreamName = "Kestu Meeting System Audio";
    // The stream property that marks Kestu's own playback (the meeting player sets it): such
    // streams of this process are left out of the recording.
    static constexpr const char* ownPlaybackProperty = "com.tarnowvelisk.kestu.playback";

    // The four texts the handler can receive (the last one followed by the failure's text).
    static constexpr const char* microphoneUnavailableText = "The selected microphone became unavailable";
    static constexpr const char* defaultMicrophoneChangedText = "The default microphone changed";
    static constexpr const char* audioServiceRestartedText = "The system audio service restarted";
    static constexpr const char* encodingStoppedPrefix = "Audio encoding stopped: ";

    // `soundServer` is a libpulse server address; empty means the user's usual server. The
    // handler is called at most once, on the capture thread, and must return at once: stop waits
    // for that thread. Touches nothing.
    PulseAudioCaptureSession(std::filesystem::path outputURL, InterruptionHandler onInterruption,
                             std::string soundServer = {});
    ~PulseAudioCaptureSession();

    PulseAudioCaptureSession(const PulseAudioCaptureSession&) = delete;
    PulseAudioCaptureSession& operator=(const PulseAudioCaptureSession&) = delete;

    // Throws PulseAudioFailure, FFmpegFailure or MeetingFailure; a failed start leaves nothing
    // behind, no file either.
    void start();
    // Returns the recording's duration in seconds. Throws MeetingFailure ("No audio was captured",
    // the file removed) or the writer's failure.
    double stop();
    // Releases everything; safe to call any number of times.
    void teardown() noexcept;

private:
    void startSteps();
    void deliver(std::span<const platform::pulse::CaptureBuffer> buffers);
    void observe(platform::pulse::CaptureEvent event);
    void report(const std::string& text);
    void drainCaptureQueue() noexcept;

    std::filesystem::path outputURL_;
    InterruptionHandler onInterruption_;
    std::string soundServer_;
    std::unique_ptr<platform::pulse::SerialQueue> captureQueue_;
    std::mutex stateLock_;
    std::unique_ptr<platform::pulse::Capture> capture_;
    std::unique_ptr<MeetingAACWriter> writer_;
    int microphoneBufferCount_ = 0;
    bool isRunning_ = false;               // guarded by stateLock_
    bool isStopping_ = false;              // guarded by stateLock_: nothing is reported any more
    bool hasReportedInterruption_ = false; // guarded by stateLock_
};

} // namespace kestu
