// The workers of the transcription pipeline and the pipeline itself, as interfaces. Every
// operation is a blocking call: run it on a worker thread. A stop token lets the caller give up;
// what a worker does with it is the worker's own affair (work shared with other callers goes on).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "kestu/Model/Transcript.h"
#include "kestu/Model/TranscriptionModel.h"

namespace kestu {

// The stages a transcription reports, in this order.
enum class TranscriptionProgress { preparing, processing, assembling };

using TranscriptionProgressHandler = std::function<void(TranscriptionProgress)>;

// Called by a worker each time its long work has moved on (a stretch of audio transcribed, a
// batch of speaker windows embedded), on the worker's own thread. It says nothing of how far the
// work has come; the pipeline uses it to keep the caller informed during a long stage.
using WorkAdvancedHandler = std::function<void()>;

// Reads a recording into mono samples. Failures are TranscriptionFailure::audioLoading.
class AudioLoading {
public:
    virtual ~AudioLoading() = default;
    virtual NormalizedAudio loadAudio(const std::filesystem::path& file) const = 0;
};

// A loaded speech model. Runs one transcription at a time; callers wait for their turn.
class SpeechTranscriptionSession {
public:
    virtual ~SpeechTranscriptionSession() = default;
    // The words of the audio with their times, in any order. The language "automatic" asks the
    // session to detect it. `advanced` (when set) is called as the work moves on.
    virtual std::vector<TimedWord> transcribe(const NormalizedAudio& audio, const TranscriptionLanguageID& language,
                                              std::stop_token stop, const WorkAdvancedHandler& advanced) = 0;
};

// Hands out a session ready to transcribe with a model (downloading and loading it when needed).
class SpeechTranscribing {
public:
    virtual ~SpeechTranscribing() = default;
    virtual std::shared_ptr<SpeechTranscriptionSession> prepareSession(TranscriptionModelID model,
                                                                       std::stop_token stop) = 0;
};

// Finds who spoke when.
class SpeakerDiarizing {
public:
    virtual ~SpeakerDiarizing() = default;
    // Loads the models once; calling it again after a success does nothing.
    virtual void prepare(std::stop_token stop) = 0;
    // Speaker intervals of the audio, in any order. `advanced` (when set) is called as the work
    // moves on.
    virtual std::vector<SpeakerInterval> diarize(const NormalizedAudio& audio, std::stop_token stop,
                                                 const WorkAdvancedHandler& advanced) = 0;
};

// Turns a recording into a transcript with a model and a language.
class TranscriptionRunning {
public:
    virtual ~TranscriptionRunning() = default;
    // `progress` is called on the calling thread, in stage order, never after a failure. A long
    // stage is reported again each time its work moves on (at most about once a second), so the
    // caller hears from the run while it goes on.
    virtual Transcript run(const std::filesystem::path& recording, TranscriptionModelID model,
                           const TranscriptionLanguageID& language, const TranscriptionProgressHandler& progress,
                           std::stop_token stop) = 0;
};

}  // namespace kestu
