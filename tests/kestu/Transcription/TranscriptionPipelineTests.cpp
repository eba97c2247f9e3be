/*
 * Drives TranscriptionPipeline with a fake loader, transcriber and diarizer to check its three
 * stages. Loading the audio and preparing the transcriber and the diarizer run together under
 * "preparing", transcribing and diarizing run together under "processing", and "assembling" comes
 * last. Every progress report is recorded with the thread that made it, so tests can check that
 * all reports arrive on the caller's thread. A condition variable lets a worker wait until the
 * caller has reported. Other tests check which failure wins when several parts fail, how plain
 * errors are converted, and that a failure or the caller's stop reaches the other workers' stop
 * tokens.
 */
#include "kestu/Transcription/TranscriptionPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PipelineFakes.h"
#include "kestu/Transcription/TranscriptionFailure.h"

using namespace kestu;
using namespace kestu::testing;

namespace {

// Each fixture has fresh fakes. Tests set their hooks before calling run, because run builds the
// pipeline from these shared fakes at the time of the call.
struct Fixture {
    std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::shared_ptr<FakeDiarizer> diarizer = std::make_shared<FakeDiarizer>();
    // The shortest time between two reports of the same stage. Tests set 0 to hear every move and
    // an hour to hear none.
    std::chrono::milliseconds repeatInterval{1000};
    // Written by the progress callback under reportsMutex and read by workers while run is still
    // going, so every access takes the lock.
    std::vector<TranscriptionProgress> stages;
    std::vector<std::thread::id> stageThreads;
    std::mutex reportsMutex;
    std::condition_variable reported;

    Transcript run(TranscriptionModelID model = TranscriptionModelID::whisperSmall,
                   TranscriptionLanguageID language = TranscriptionLanguageID("de"), std::stop_token stop = {}) {
        TranscriptionPipeline pipeline(loader, transcriber, diarizer);
        pipeline.repeatInterval = repeatInterval;
        return pipeline.run(
            "/meetings/recording.m4a", model, language,
            [&](TranscriptionProgress p) {
                {
                    std::lock_guard lock(reportsMutex);
                    stages.push_back(p);
                    stageThreads.push_back(std::this_thread::get_id());
                }
                // Wakes any worker blocked in waitForReportsBeyond once the new report is stored.
                reported.notify_all();
            },
            stop);
    }

    std::size_t reportCount() {
        std::lock_guard lock(reportsMutex);
        return stages.size();
    }
    // Waits (with a generous deadline) until more than `count` reports have been made.
    bool waitForReportsBeyond(std::size_t count) {
        std::unique_lock lock(reportsMutex);
        // Returns false when the deadline passes first, which the tests count as a report that was
        // not heard.
        return reported.wait_for(lock, kestu::testing::generousDeadline, [&] { return stages.size() > count; });
    }

    // Runs and returns the failure's text ("no failure" when the run succeeds).
    std::string failureText() {
        // Used where the run is expected to throw. The expected texts join the prefix of the
        // failure's kind with its message.
        return failureOf<TranscriptionFailure>([&] { run(); });
    }
};

using P = TranscriptionProgress;

// The stages with the first one said once: with no interval between reports, the preparations
// finishing one after another each repeat it.
std::vector<P> onePreparing(std::vector<P> stages) {
    while (stages.size() > 1 && stages[0] == P::preparing && stages[1] == P::preparing) stages.erase(stages.begin());
    return stages;
}

TEST(TranscriptionPipeline, ASuccessfulRunReportsTheThreeStagesOnTheCallersThreadAndAssembles) {
    Fixture f;
    TranscriptionModelID seenModel = TranscriptionModelID::parakeetTDTv3;
    TranscriptionLanguageID seenLanguage;
    std::filesystem::path seenFile;
    f.loader->behaviour = [&](const std::filesystem::path& file) {
        seenFile = file;
        // One second of silence at 16 kHz; the session checks that it receives these same samples.
        return NormalizedAudio{std::vector<float>(16000), 16000};
    };
    f.transcriber->beforeReturning = [&](TranscriptionModelID m, std::stop_token) { seenModel = m; };
    f.transcriber->session->behaviour = [&](const NormalizedAudio& audio, const TranscriptionLanguageID& language,
                                            std::stop_token) {
        seenLanguage = language;
        EXPECT_EQ(audio.samples.size(), 16000u);
        // The words are returned out of order; assembling sorts them, so "hello" forms the first
        // turn.
        return std::vector<TimedWord>{{"there", 0.5, 1.0}, {"hello", 0.0, 0.5}};
    };

    Transcript t = f.run(TranscriptionModelID::whisperLargeV3, TranscriptionLanguageID("de"));

    // With the default one-second interval, no stage is reported twice.
    EXPECT_EQ(f.stages, (std::vector<P>{P::preparing, P::processing, P::assembling}));
    for (auto id : f.stageThreads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(seenFile, "/meetings/recording.m4a");
    EXPECT_EQ(seenModel, TranscriptionModelID::whisperLargeV3);
    EXPECT_EQ(seenLanguage, TranscriptionLanguageID("de"));
    ASSERT_EQ(t.turns.size(), 2u);
    EXPECT_EQ(t.turns[0].speakerID, SpeakerID{1});
    EXPECT_EQ(t.turns[0].text(), "hello");
    EXPECT_EQ(t.turns[1].speakerID, SpeakerID{2});
}

TEST(TranscriptionPipeline, ALongStageIsReportedAgainOnTheCallersThreadEachTimeAWorkerMovesOn) {
    // Each advancing worker moves on twice and waits each time until the caller has heard of it.
    for (const bool sessionAdvances : {true, false}) {
        Fixture f;
        // A zero interval lets every move of a worker be reported again.
        f.repeatInterval = std::chrono::milliseconds(0);
        std::atomic<int> unheard{0};
        auto advanceTwice = [&](auto& worker) {
            for (int i = 0; i < 2; ++i) {
                // Counts the reports before moving on, then waits until the caller's thread has
                // made a new one. A timeout adds one to unheard.
                const std::size_t before = f.reportCount();
                worker.advance();
                unheard += !f.waitForReportsBeyond(before);
            }
        };
        f.transcriber->session->behaviour = [&](const NormalizedAudio&, const TranscriptionLanguageID&, std::stop_token) {
            // In each pass only one worker advances, so the other one runs plainly.
            if (sessionAdvances) advanceTwice(*f.transcriber->session);
            return std::vector<TimedWord>{{"hello", 0.0, 0.5}};
        };
        f.diarizer->onDiarize = [&](const NormalizedAudio&, std::stop_token) {
            if (!sessionAdvances) advanceTwice(*f.diarizer);
            return std::vector<SpeakerInterval>{{SpeakerID{1}, 0.0, 0.5}};
        };
        f.run();
        EXPECT_EQ(unheard.load(), 0) << sessionAdvances;
        // Two advances add two processing reports after the first one.
        EXPECT_EQ(onePreparing(f.stages),
                  (std::vector<P>{P::preparing, P::processing, P::processing, P::processing, P::assembling}))
            << sessionAdvances;
        for (auto id : f.stageThreads) EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(TranscriptionPipeline, APreparationThatIsDoneIsReportedWhileTheSpeechModelStillLoads) {
    Fixture f;
    f.repeatInterval = std::chrono::milliseconds(0);
    bool heard = false;
    // The audio and the diarizer are ready at once; the speech model waits until the caller has
    // said so.
    f.transcriber->beforeReturning = [&](TranscriptionModelID, std::stop_token) { heard = f.waitForReportsBeyond(1); };
    f.run();
    EXPECT_TRUE(heard);
    ASSERT_GE(f.stages.size(), 2u);
    EXPECT_EQ(f.stages[0], P::preparing);
    EXPECT_EQ(f.stages[1], P::preparing);
}

TEST(TranscriptionPipeline, AStageIsNotReportedAgainSoonerThanTheInterval) {
    Fixture f;
    // With an hour between repeats, none of the five advances below can be reported again.
    f.repeatInterval = std::chrono::hours(1);
    f.transcriber->session->behaviour = [&](const NormalizedAudio&, const TranscriptionLanguageID&, std::stop_token) {
        for (int i = 0; i < 5; ++i) f.transcriber->session->advance();
        return std::vector<TimedWord>{};
    };
    f.run();
    EXPECT_EQ(f.stages, (std::vector<P>{P::preparing, P::processing, P::assembling}));
}

TEST(TranscriptionPipeline, LoadingAndBothPreparationsRunAtTheSameTime) {
    Fixture f;
    // Three parties must meet while preparing (loader, session preparation, diarizer preparation)
    // and two while processing. arriveAndWait returns false when not all arrive in time, and this
    // is counted in missed.
    Rendezvous preparing(3), processing(2);
    std::atomic<int> missed{0};
    f.loader->behaviour = [&](const std::filesystem::path&) {
        missed += !preparing.arriveAndWait();
        return NormalizedAudio{std::vector<float>(10), 16000};
    };
    f.transcriber->beforeReturning = [&](TranscriptionModelID, std::stop_token) { missed += !preparing.arriveAndWait(); };
    f.diarizer->onPrepare = [&](std::stop_token) { missed += !preparing.arriveAndWait(); };
    f.transcriber->session->behaviour = [&](const NormalizedAudio&, const TranscriptionLanguageID&, std::stop_token) {
        missed += !processing.arriveAndWait();
        return std::vector<TimedWord>{};
    };
    f.diarizer->onDiarize = [&](const NormalizedAudio&, std::stop_token) {
        missed += !processing.arriveAndWait();
        return std::vector<SpeakerInterval>{};
    };
    // No words and no intervals give no turns.
    EXPECT_TRUE(f.run().turns.empty());
    EXPECT_EQ(missed.load(), 0);
}

TEST(TranscriptionPipeline, AFailedLoadStopsThePreparationsAndReportsOnlyPreparing) {
    Fixture f;
    std::atomic<bool> sessionStopped{false}, diarizerStopped{false};
    f.loader->behaviour = [](const std::filesystem::path&) -> NormalizedAudio {
        throw TranscriptionFailure::audioLoading("The file contains no readable audio");
    };
    // waitForStop returns whether the token was stopped, so these flags record whether the failed
    // load reached both preparations.
    f.transcriber->beforeReturning = [&](TranscriptionModelID, std::stop_token stop) { sessionStopped = waitForStop(stop); };
    f.diarizer->onPrepare = [&](std::stop_token stop) { diarizerStopped = waitForStop(stop); };

    EXPECT_EQ(f.failureText(), "Could not load the audio file. The file contains no readable audio");
    // The failure ends the run before processing is ever reported.
    EXPECT_EQ(f.stages, (std::vector<P>{P::preparing}));
    EXPECT_TRUE(sessionStopped);
    EXPECT_TRUE(diarizerStopped);
}

TEST(TranscriptionPipeline, FailuresOfThePreparingStageArePickedInStageOrderAndConverted) {
    // Bit flags, so one case can make several parts fail at once.
    enum Who { none = 0, loader = 1, session = 2, diarizer = 4 };
    struct Case {
        int failing;
        std::string expected;
    } cases[] = {
        {loader, "Could not load the audio file. disk on fire"},
        {session, "Could not prepare the offline models. no model"},
        {diarizer, "Speaker detection failed. already typed"},
        {loader | session | diarizer, "Could not load the audio file. disk on fire"},
        {session | diarizer, "Could not prepare the offline models. no model"},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Later stages fail first, so the order of reports is not the order of completion.
        Rendezvous sessionFailed(2);
        f.loader->behaviour = [&](const std::filesystem::path&) -> NormalizedAudio {
            if (c.failing & session) sessionFailed.arriveAndWait();
            // A plain runtime_error from the loader becomes an audio-loading failure.
            if (c.failing & loader) throw std::runtime_error("disk on fire");
            return NormalizedAudio{std::vector<float>(10), 16000};
        };
        f.transcriber->beforeReturning = [&](TranscriptionModelID, std::stop_token) {
            if (c.failing & session) {
                sessionFailed.arriveAndWait();
                // A plain runtime_error from preparing the session becomes a model-preparation
                // failure.
                throw std::runtime_error("no model");
            }
        };
        f.diarizer->onPrepare = [&](std::stop_token) {
            // A failure that already has the pipeline's type passes unchanged.
            if (c.failing & diarizer) throw TranscriptionFailure::diarization("already typed");
        };
        EXPECT_EQ(f.failureText(), c.expected) << c.failing;
        EXPECT_EQ(f.stages, (std::vector<P>{P::preparing})) << c.failing;
    }
}

TEST(TranscriptionPipeline, FailuresWhileTranscribingAreConvertedAndTheSessionsWins) {
    struct Case {
        const char* name;
        std::function<void()> session;
        std::function<void()> diarize;
        std::string expected;
    } cases[] = {
        {"plain session error", [] { throw std::runtime_error("T"); }, [] {}, "Processing failed. T"},
        {"session's own failure", [] { throw TranscriptionFailure::transcription("T"); }, [] {}, "Transcription failed. T"},
        {"diarizer's own failure", [] {}, [] { throw TranscriptionFailure::diarization("X"); }, "Speaker detection failed. X"},
        {"plain diarizer error", [] {}, [] { throw std::runtime_error("X"); }, "Processing failed. X"},
        {"both fail", [] { throw TranscriptionFailure::transcription("T"); },
         [] { throw TranscriptionFailure::diarization("X"); }, "Transcription failed. T"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.transcriber->session->behaviour = [&](const NormalizedAudio&, const TranscriptionLanguageID&, std::stop_token) {
            c.session();
            return std::vector<TimedWord>{};
        };
        f.diarizer->onDiarize = [&](const NormalizedAudio&, std::stop_token) {
            c.diarize();
            return std::vector<SpeakerInterval>{};
        };
        // A plain error while processing becomes a processing failure, whichever worker threw it.
        // A failure that already has the pipeline's type passes unchanged, and when both throw,
        // the session's failure wins.
        EXPECT_EQ(f.failureText(), c.expected) << c.name;
        // Processing is reported, and assembling never is.
        EXPECT_EQ(f.stages, (std::vector<P>{P::preparing, P::processing})) << c.name;
    }
}

TEST(TranscriptionPipeline, AFailedTranscriptionStopsTheDiarizationAndNothingIsReportedAfterIt) {
    Fixture f;
    // A zero interval means the diarizer's late advance would be reported if the pipeline still
    // reported after the failure.
    f.repeatInterval = std::chrono::milliseconds(0);
    std::atomic<bool> diarizeStopped{false};
    f.transcriber->session->behaviour = [](const NormalizedAudio&, const TranscriptionLanguageID&,
                                           std::stop_token) -> std::vector<TimedWord> {
        throw TranscriptionFailure::transcription("Whisper returned no timestamped words");
    };
    f.diarizer->onDiarize = [&](const NormalizedAudio&, std::stop_token stop) {
        // Blocks until the failed transcription stops the diarization.
        diarizeStopped = waitForStop(stop);
        // Moving on after the failure is heard of no more.
        f.diarizer->advance();
        return std::vector<SpeakerInterval>{};
    };
    EXPECT_EQ(f.failureText(), "Transcription failed. Whisper returned no timestamped words");
    EXPECT_TRUE(diarizeStopped);
    EXPECT_EQ(onePreparing(f.stages), (std::vector<P>{P::preparing, P::processing}));
}

TEST(TranscriptionPipeline, ACallerThatGivesUpStopsTheWorkersAndGetsACancellation) {
    Fixture f;
    std::stop_source stop;
    std::atomic<bool> diarizerStopped{false};
    f.diarizer->onPrepare = [&](std::stop_token token) {
        // The caller's stop is requested from inside the diarizer preparation, so the run is
        // cancelled while it is preparing.
        stop.request_stop();
        diarizerStopped = waitForStop(token);
    };
    // Cancellation surfaces as CancellationError, not as a TranscriptionFailure.
    EXPECT_THROW(f.run(TranscriptionModelID::whisperSmall, TranscriptionLanguageID("en"), stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(diarizerStopped);
    EXPECT_EQ(f.stages, (std::vector<P>{P::preparing}));
}

TEST(TranscriptionFailureValues, TextsAndEquality) {
    EXPECT_STREQ(TranscriptionFailure::diarization("T").what(), "Speaker detection failed. T");
    EXPECT_STREQ(TranscriptionFailure::modelPreparation("T").what(), "Could not prepare the offline models. T");
    EXPECT_STREQ(TranscriptionFailure::processing("T").what(), "Processing failed. T");
    // Equality compares both the kind and the text of a failure.
    EXPECT_EQ(TranscriptionFailure::transcription("T"), TranscriptionFailure::transcription("T"));
    EXPECT_NE(TranscriptionFailure::transcription("T"), TranscriptionFailure::processing("T"));
    EXPECT_NE(TranscriptionFailure::transcription("T"), TranscriptionFailure::transcription("U"));
    // Texts compare under canonical equivalence: é precomposed equals e + combining acute.
    EXPECT_EQ(TranscriptionFailure::audioLoading("caf\u00e9"), TranscriptionFailure::audioLoading("cafe\u0301"));
    EXPECT_STREQ(TranscriptionLanguageSelectionError::unsupportedLanguage().what(),
                 "The selected transcription model cannot use this language");
    // Hashed by its one case.
    const std::hash<TranscriptionLanguageSelectionError> hash;
    EXPECT_EQ(hash(TranscriptionLanguageSelectionError::unsupportedLanguage()),
              hash(TranscriptionLanguageSelectionError::unsupportedLanguage()));
    EXPECT_STREQ(TranscriptionModelServiceError::modelNotDownloaded().what(), "Download this model before selecting it");
    EXPECT_STREQ(TranscriptionModelServiceError::invalidModel().what(),
                 "The downloaded model could not be validated. Try downloading it again");
    EXPECT_STREQ(TranscriptionModelServiceError::unsupportedModel().what(), "This transcription model is not supported");
}

}  // namespace
