#include "kestu/Audio/PulseAudioCaptureSession.h"

#include "kestu/Model/MeetingFailure.h"
#include "platform/pulse/Capture.h"
#include "platform/pulse/SerialQueue.h"

#include <unistd.h>

#include <array>
#include <string>
#include <system_error>

namespace kestu {
namespace {

using platform::pulse::CaptureEvent;
using platform::pulse::PulseError;

static_assert(PulseAudioFailure::accessDeniedStatus == PulseError::accessDenied &&
              PulseAudioFailure::noEntityStatus == PulseError::noEntity);

// Runs one step of the start; a sound-server error becomes a failure of that operation.
template <class Body>
decltype(auto) step(const char* operation, Body&& body) {
    try {
        return body();
    } catch (const PulseError& error) {
        throw PulseAudioFailure(error.code(), operation);
    }
}

constexpr const char* noSoundServerText =
    "Kestu could not reach the sound server. Check that PulseAudio or PipeWire is running (logging out and back "
    "in starts it), then try again";

void removeFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace

PulseAudioCaptureSession::PulseAudioCaptureSession(std::filesystem::path outputURL, InterruptionHandler onInterruption,
                                                   std::string soundServer)
    : outputURL_(std::move(outputURL)), onInterruption_(std::move(onInterruption)),
      soundServer_(std::move(soundServer)),
      captureQueue_(std::make_unique<platform::pulse::SerialQueue>(captureQueueLabel)) {}

PulseAudioCaptureSession::~PulseAudioCaptureSession() {
    teardown();
    captureQueue_.reset();
}

void PulseAudioCaptureSession::start() {
    try {
        startSteps();
    } catch (...) {
        teardown();
        removeFile(outputURL_);
        try {
            throw;
        } catch (const PulseAudioFailure& failure) {
            if (failure.isAccessDenied()) throw MeetingFailure::systemAudioCapturePermission();
            throw;
        }
    }
}

void PulseAudioCaptureSession::startSteps() {
    using namespace platform::pulse;
    capture_ = std::make_unique<Capture>(*captureQueue_, clientName, soundServer_);

    // Without a sound server (no socket, or a dead daemon's stale one) the failure is the
    // connection; no microphone was looked for yet. Its status number tells a user nothing: the
    // failure says what is missing and what to do.
    try {
        capture_->connect();
    } catch (const PulseError& error) {
        if (error.code() == PulseError::accessDenied) throw PulseAudioFailure(error.code(), "connect to the sound server");
        throw MeetingFailure::recording(noSoundServerText);
    }
    // The default microphone is the server's default source.
    auto server = step("find the default microphone", [&] { return capture_->serverInfo(); });
    if (server.defaultSourceName.empty()) throw MeetingFailure::recording("No microphone is available");
    auto microphone = step("read an audio object identifier", [&] { return capture_->source(server.defaultSourceName); });
    // Without a microphone the server falls back to the monitor of a sink, which hears only the
    // speakers.
    if (!microphone || microphone->isMonitor) throw MeetingFailure::recording("No microphone is available");
    // The microphone arrives as one mono buffer per delivery, ahead of the system audio's.
    microphoneBufferCount_ = 1;

    // Every stream records at the microphone's own rate, so that it is not resampled twice.
    double sampleRate = microphone->sampleRate;
    if (!(sampleRate > 0)) throw MeetingFailure::recording("The audio device has no valid sample rate");
    // System audio is every other application's playback, on any output: this process's own
    // playback carries the property, so it is left out.
    step("create the system audio tap", [&] {
        capture_->createStreams(CaptureStreams{microphone->name, microphone->index, microphone->sampleRate,
                                               microphoneStreamName, systemAudioStreamName,
                                               OwnPlayback{std::to_string(::getpid()), ownPlaybackProperty}});
    });

    writer_ = std::make_unique<MeetingAACWriter>(outputURL_, sampleRate);

    step("observe audio device changes", [&] { capture_->observe([this](CaptureEvent event) { observe(event); }); });
    step("start the PulseAudio capture streams", [&] {
        capture_->start([this](std::span<const CaptureBuffer> buffers) { deliver(buffers); });
    });

    std::lock_guard lock(stateLock_);
    isRunning_ = true;
}

void PulseAudioCaptureSession::deliver(std::span<const platform::pulse::CaptureBuffer> buffers) {
    {
        std::lock_guard lock(stateLock_);
        // Deliveries between the streams' start and the end of start() write nothing.
        if (!isRunning_) return;
    }
    if (!writer_) return;
    std::array<AudioBufferView, 4> views{};
    std::size_t count = std::min(buffers.size(), views.size());
    for (std::size_t i = 0; i < count; ++i)
        views[i] = AudioBufferView{buffers[i].channelCount, buffers[i].byteSize, buffers[i].data};
    try {
        writer_->append(std::span(views.data(), count), microphoneBufferCount_);
    } catch (const AudioStatusFailure& failure) {
        report(encodingStoppedPrefix + failure.description());
    }
}

void PulseAudioCaptureSession::observe(platform::pulse::CaptureEvent event) {
    switch (event) {
    case CaptureEvent::microphoneRemoved: report(microphoneUnavailableText); break;
    case CaptureEvent::defaultMicrophoneChanged: report(defaultMicrophoneChangedText); break;
    case CaptureEvent::connectionLost: report(audioServiceRestartedText); break;
    }
}

void PulseAudioCaptureSession::report(const std::string& text) {
    {
        std::lock_guard lock(stateLock_);
        if (!isRunning_ || isStopping_ || hasReportedInterruption_) return;
        hasReportedInterruption_ = true;
    }
    if (onInterruption_) onInterruption_(text);
}

void PulseAudioCaptureSession::drainCaptureQueue() noexcept {
    if (captureQueue_ && !captureQueue_->isCurrent()) captureQueue_->sync([] {});
}

double PulseAudioCaptureSession::stop() {
    bool wasRunning = false;
    {
        std::lock_guard lock(stateLock_);
        wasRunning = isRunning_;
        isStopping_ = true;
    }
    // The capture hands over what it still holds (the last moments, waiting for their system
    // audio) before it stops: that is written, and nothing is reported any more.
    if (wasRunning && capture_) capture_->stop();
    {
        std::lock_guard lock(stateLock_);
        isRunning_ = false;
    }
    // A delivery under way finishes before the file is closed.
    drainCaptureQueue();
    double duration = 0;
    if (writer_) {
        try {
            duration = writer_->finish();
        } catch (...) {
            teardown();
            throw;
        }
    }
    writer_.reset();
    teardown();
    if (!(duration > 0)) {
        removeFile(outputURL_);
        throw MeetingFailure::recording("No audio was captured");
    }
    return duration;
}

void PulseAudioCaptureSession::teardown() noexcept {
    {
        std::lock_guard lock(stateLock_);
        isRunning_ = false;
    }
    // Once disconnect() returns no delivery or report runs on the capture's queue any more.
    if (capture_) capture_->disconnect();
    capture_.reset();
    if (writer_) {
        writer_->close();
        writer_.reset();
    }
}

} // namespace kestu
