/*
 * Wraps a Capture for tests. startOnDefaultMicrophone connects, looks up the server's default
 * source, creates the microphone and system-audio streams, installs the event handler, then starts
 * audio delivery. CaptureRun owns the queue and the Capture. Its handlers append each delivered
 * buffer pair and each event to vectors under one mutex, so a test thread can poll frames() and
 * copy out the results while the capture is still running.
 */
#pragma once

#include "platform/pulse/Capture.h"
#include "support/Eventually.h"

#include <mutex>
#include <vector>

namespace kestu::testing {

// Connects `capture`, records the server's default microphone and system audio, and reports events.
inline void startOnDefaultMicrophone(platform::pulse::Capture& capture, platform::pulse::OwnPlayback ownPlayback,
                                     platform::pulse::Capture::EventHandler onEvent,
                                     platform::pulse::Capture::AudioHandler onAudio) {
    using namespace platform::pulse;
    capture.connect();
    auto server = capture.serverInfo();
    auto microphone = capture.source(server.defaultSourceName).value();
    capture.createStreams(CaptureStreams{microphone.name, microphone.index, microphone.sampleRate, "test microphone",
                                         "test system audio", std::move(ownPlayback)});
    capture.observe(std::move(onEvent));
    capture.start(std::move(onAudio));
}

// Runs a Capture of the default microphone and of system audio and keeps what it delivers.
class CaptureRun {
public:
    explicit CaptureRun(const std::string& server, platform::pulse::OwnPlayback ownPlayback = {})
        : capture_(queue_, "Kestu tests", server), ownPlayback_(std::move(ownPlayback)) {}
    // disconnect waits for a handler under way, which uses the members below.
    ~CaptureRun() { capture_.disconnect(); }

    platform::pulse::Capture& capture() { return capture_; }

    void start() {
        using namespace platform::pulse;
        startOnDefaultMicrophone(
            capture_, ownPlayback_,
            [this](CaptureEvent event) {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
            },
            [this](std::span<const CaptureBuffer> buffers) {
                std::lock_guard lock(mutex_);
                // Expects exactly two mono buffers of equal size, the microphone first and system
                // audio second. Anything else is only flagged: the copy below still runs, and it
                // sizes both sides by the microphone buffer. For example, a 4096-byte buffer adds
                // 1024 frames to each side.
                if (buffers.size() != 2 || buffers[0].channelCount != 1 || buffers[1].channelCount != 1 ||
                    buffers[0].byteSize != buffers[1].byteSize)
                    malformed_ = true;
                auto frames = buffers[0].byteSize / sizeof(float);
                microphone_.insert(microphone_.end(), buffers[0].data, buffers[0].data + frames);
                system_.insert(system_.end(), buffers[1].data, buffers[1].data + frames);
            });
    }

    // Counts microphone frames. Each delivery grows system_ by the same number.
    size_t frames() {
        std::lock_guard lock(mutex_);
        return microphone_.size();
    }
    // Returns copies, so callers can analyse the data after the lock is released while the
    // handlers keep appending.
    std::vector<float> microphone() {
        std::lock_guard lock(mutex_);
        return microphone_;
    }
    std::vector<float> system() {
        std::lock_guard lock(mutex_);
        return system_;
    }
    std::vector<platform::pulse::CaptureEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool malformed() {
        std::lock_guard lock(mutex_);
        return malformed_;
    }

private:
    // queue_ is declared before capture_ so that it is constructed first, since capture_'s
    // constructor takes it. Members are destroyed in reverse order, so capture_ goes before
    // queue_.
    platform::pulse::SerialQueue queue_{"test capture"};
    platform::pulse::Capture capture_;
    platform::pulse::OwnPlayback ownPlayback_;
    std::mutex mutex_;
    std::vector<float> microphone_, system_;
    std::vector<platform::pulse::CaptureEvent> events_;
    bool malformed_ = false;
};

}  // namespace kestu::testing
