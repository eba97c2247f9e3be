#include "kestu/Transcription/TranscriptionPipeline.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Transcription/ChildTask.h"
#include "kestu/Transcription/TranscriptionFailure.h"

namespace kestu {

namespace {

// Waits for one child; on its failure stops and waits for `rest`, then throws the failure
// converted with `wrap` (or CancellationError when the caller gave up).
template <class T, class Wrap, class... Rest>
T await(ChildTask<T>& task, const std::stop_token& stop, Wrap&& wrap, Rest&... rest) {
    try {
        return task.get();
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        (rest.cancelAndWait(), ...);
        if (stop.stop_requested()) throw CancellationError();
        rethrowWrapped(failure, std::forward<Wrap>(wrap));
    }
}

}  // namespace

Transcript TranscriptionPipeline::run(const std::filesystem::path& recording, TranscriptionModelID model,
                                      const TranscriptionLanguageID& language,
                                      const TranscriptionProgressHandler& progress, std::stop_token stop) {
    auto report = [&](TranscriptionProgress stage) {
        if (progress) progress(stage);
    };
    report(TranscriptionProgress::preparing);

    NormalizedAudio audio;
    {
        ChildTask<NormalizedAudio> loading(stop, [&](std::stop_token) {
            return wrapErrors(TranscriptionFailure::audioLoading, [&] { return audioLoader->loadAudio(recording); });
        });
        ChildTask<std::shared_ptr<SpeechTranscriptionSession>> preparingSession(stop, [&](std::stop_token token) {
            return wrapErrors(TranscriptionFailure::modelPreparation,
                              [&] { return transcriber->prepareSession(model, token); });
        });
        ChildTask<void> preparingDiarizer(stop, [&](std::stop_token token) {
            wrapErrors(TranscriptionFailure::modelPreparation, [&] { diarizer->prepare(token); });
        });

        audio = await(loading, stop, TranscriptionFailure::modelPreparation, preparingSession, preparingDiarizer);
        auto session = await(preparingSession, stop, TranscriptionFailure::modelPreparation, preparingDiarizer);
        await(preparingDiarizer, stop, TranscriptionFailure::modelPreparation);
        if (stop.stop_requested()) throw CancellationError();

        report(TranscriptionProgress::processing);

        ChildTask<std::vector<TimedWord>> transcribing(
            stop, [&](std::stop_token token) { return session->transcribe(audio, language, token); });
        ChildTask<std::vector<SpeakerInterval>> diarizing(
            stop, [&](std::stop_token token) { return diarizer->diarize(audio, token); });

        std::vector<TimedWord> words = await(transcribing, stop, TranscriptionFailure::processing, diarizing);
        std::vector<SpeakerInterval> intervals = await(diarizing, stop, TranscriptionFailure::processing);
        if (stop.stop_requested()) throw CancellationError();

        report(TranscriptionProgress::assembling);
        return assembler.assemble(words, intervals);
    }
}

}  // namespace kestu
