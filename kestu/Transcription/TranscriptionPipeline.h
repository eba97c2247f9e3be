// Turns a recording into a transcript: loads the audio, prepares the speech session and prepares
// the diarizer at the same time; then transcribes and diarizes at the same time; then assembles
// the turns. Every failure is a TranscriptionFailure naming the stage.
#pragma once

#include <chrono>
#include <memory>

#include "kestu/Transcription/TranscriptAssembler.h"
#include "kestu/Transcription/TranscriptionInterfaces.h"

namespace kestu {

struct TranscriptionPipeline final : TranscriptionRunning {
    std::shared_ptr<AudioLoading> audioLoader;
    std::shared_ptr<SpeechTranscribing> transcriber;
    std::shared_ptr<SpeakerDiarizing> diarizer;
    TranscriptAssembler assembler;
    // A stage under way is reported again when a worker moves on, at most once per this interval.
    std::chrono::milliseconds repeatInterval{1000};

    TranscriptionPipeline(std::shared_ptr<AudioLoading> audioLoader, std::shared_ptr<SpeechTranscribing> transcriber,
                          std::shared_ptr<SpeakerDiarizing> diarizer, TranscriptAssembler assembler = {})
        : audioLoader(std::move(audioLoader)),
          transcriber(std::move(transcriber)),
          diarizer(std::move(diarizer)),
          assembler(assembler) {}

    // Reports preparing, processing and assembling on the calling thread, and the stage under way
    // again each time a worker moves on (no sooner than `repeatInterval` after the last report).
    // When several workers
    // fail, the failure reported is the loader's before the session's before the diarizer's
    // (and the transcription's before the diarization's); the workers not yet waited for are
    // stopped and waited for. When `stop` fires, the workers are stopped and CancellationError
    // is thrown.
    Transcript run(const std::filesystem::path& recording, TranscriptionModelID model,
                   const TranscriptionLanguageID& language, const TranscriptionProgressHandler& progress,
                   std::stop_token stop) override;
};

}  // namespace kestu
