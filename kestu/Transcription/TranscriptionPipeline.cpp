#include "kestu/Transcription/TranscriptionPipeline.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Transcription/ChildTask.h"
#include "kestu/Transcription/TranscriptionFailure.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestu {

namespace {

// The stage reports of one run. A stage can take minutes (an hour of audio), and a caller that
// hears nothing that long cannot tell work from a hang: so the stage under way is reported again
// each time a worker's work moves on. Workers signal from their own threads; every report is
// made on the caller's thread, while it waits for a worker, and no more often than the interval
// asks (a report is a repaint of the view that shows it).
class StageReports {
public:
    StageReports(const TranscriptionProgressHandler& progress, std::chrono::milliseconds minimumInterval)
        : progress_(progress), minimumInterval_(minimumInterval) {}

    // On the caller's thread.
    void report(TranscriptionProgress stage) {
        {
            std::lock_guard lock(mutex_);
            stage_ = stage;
            reportedAdvances_ = advances_;
            lastReport_ = Clock::now();
        }
        if (progress_) progress_(stage);
    }

    // From any thread.
    void advanced() {
        {
            std::lock_guard lock(mutex_);
            ++advances_;
        }
        changed_.notify_all();
    }
    void finished(int worker) {
        {
            std::lock_guard lock(mutex_);
            finished_[worker] = true;
            // Loading the models can take seconds on a busy machine: one preparation done while
            // another goes on is the stage moving on too.
            if (worker == loader || worker == session || worker == diarizer) ++advances_;
        }
        changed_.notify_all();
    }

    // On the caller's thread: returns once `worker` has finished, reporting the stage again
    // meanwhile whenever some worker has moved on since the last report.
    void waitFor(int worker) {
        std::unique_lock lock(mutex_);
        while (!finished_[worker]) {
            if (advances_ == reportedAdvances_) {
                changed_.wait(lock);
                continue;
            }
            const Clock::time_point due = lastReport_ + minimumInterval_;
            if (Clock::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            const TranscriptionProgress stage = stage_;
            lock.unlock();
            report(stage);
            lock.lock();
        }
    }

    enum Worker { loader, session, diarizer, transcription, diarization, workerCount };

    // Marks its worker finished when it leaves the worker's body, however it leaves.
    struct Finishing {
        StageReports& reports;
        Worker worker;
        ~Finishing() { reports.finished(worker); }
    };

private:
    using Clock = std::chrono::steady_clock;

    const TranscriptionProgressHandler& progress_;
    const std::chrono::milliseconds minimumInterval_;
    std::mutex mutex_;
    std::condition_variable changed_;
    TranscriptionProgress stage_ = TranscriptionProgress::preparing;
    std::uint64_t advances_ = 0, reportedAdvances_ = 0;
    Clock::time_point lastReport_;
    bool finished_[workerCount] = {};
};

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
    // Declared before the workers, which signal it until they are joined.
    StageReports reports(progress, repeatInterval);
    using Finishing = StageReports::Finishing;
    const WorkAdvancedHandler advanced = [&reports] { reports.advanced(); };
    reports.report(TranscriptionProgress::preparing);

    NormalizedAudio audio;
    {
        ChildTask<NormalizedAudio> loading(stop, [&](std::stop_token) {
            Finishing finishing{reports, StageReports::loader};
            return wrapErrors(TranscriptionFailure::audioLoading, [&] { return audioLoader->loadAudio(recording); });
        });
        ChildTask<std::shared_ptr<SpeechTranscriptionSession>> preparingSession(stop, [&](std::stop_token token) {
            Finishing finishing{reports, StageReports::session};
            return wrapErrors(TranscriptionFailure::modelPreparation,
                              [&] { return transcriber->prepareSession(model, token); });
        });
        ChildTask<void> preparingDiarizer(stop, [&](std::stop_token token) {
            Finishing finishing{reports, StageReports::diarizer};
            wrapErrors(TranscriptionFailure::modelPreparation, [&] { diarizer->prepare(token); });
        });

        reports.waitFor(StageReports::loader);
        audio = await(loading, stop, TranscriptionFailure::modelPreparation, preparingSession, preparingDiarizer);
        reports.waitFor(StageReports::session);
        auto session = await(preparingSession, stop, TranscriptionFailure::modelPreparation, preparingDiarizer);
        reports.waitFor(StageReports::diarizer);
        await(preparingDiarizer, stop, TranscriptionFailure::modelPreparation);
        if (stop.stop_requested()) throw CancellationError();

        reports.report(TranscriptionProgress::processing);

        ChildTask<std::vector<TimedWord>> transcribing(stop, [&](std::stop_token token) {
            Finishing finishing{reports, StageReports::transcription};
            return session->transcribe(audio, language, token, advanced);
        });
        ChildTask<std::vector<SpeakerInterval>> diarizing(stop, [&](std::stop_token token) {
            Finishing finishing{reports, StageReports::diarization};
            return diarizer->diarize(audio, token, advanced);
        });

        reports.waitFor(StageReports::transcription);
        std::vector<TimedWord> words = await(transcribing, stop, TranscriptionFailure::processing, diarizing);
        reports.waitFor(StageReports::diarization);
        std::vector<SpeakerInterval> intervals = await(diarizing, stop, TranscriptionFailure::processing);
        if (stop.stop_requested()) throw CancellationError();

        reports.report(TranscriptionProgress::assembling);
        return assembler.assemble(words, intervals);
    }
}

}  // namespace kestu
