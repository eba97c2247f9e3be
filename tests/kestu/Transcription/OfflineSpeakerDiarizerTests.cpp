/*
 * Tests OfflineSpeakerDiarizer against a scripted platform diarizer and factory. The checks cover
 * a single model load, preparation from within diarize, failure texts that name their stage,
 * another attempt after a failed load, a factory that yields no diarizer, the sorting and
 * numbering of segments, and overlapping preparations. ScriptedFactory hands out one shared
 * ScriptedDiarizer and counts its loads. Tests script that diarizer's segments or failures, then
 * read the load count and samplesSeen to see what reached the platform layer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "kestu/Transcription/OfflineSpeakerDiarizer.h"
#include "kestu/Transcription/PipelineFakes.h"
#include "kestu/Transcription/TranscriptionFailure.h"

namespace kestu {
namespace {

using testing::failureOf;

// A diarizer that returns scripted segments or fails, and records what it was given.
struct ScriptedDiarizer : PlatformSpeakerDiarizer {
    // Returned unchanged by process, so each case controls exactly what the wrapper has to sort
    // and number.
    std::vector<DiarizedSegment> segments;
    // Runs after the samples are recorded and before the segments are returned, so a test can
    // throw from inside the diarization step itself.
    std::function<void()> beforeReturning = [] {};
    size_t samplesSeen = 0;
    std::vector<DiarizedSegment> process(const std::vector<std::int16_t>& samples, std::stop_token,
                                         const WorkAdvancedHandler&) override {
        // With audio() this reads 32000, which shows that the whole buffer reached the platform
        // diarizer.
        samplesSeen = samples.size();
        beforeReturning();
        return segments;
    }
};

// A factory that counts its loads and can be told to fail.
struct ScriptedFactory {
    // Every load returns this same object, so a test can script it after the
    // OfflineSpeakerDiarizer is built or after preparation.
    std::shared_ptr<ScriptedDiarizer> diarizer = std::make_shared<ScriptedDiarizer>();
    std::function<void()> load = [] {};
    std::atomic<int> loads{0};
    PlatformDiarizerFactory factory() {
        // The lambda captures this, so the ScriptedFactory must outlive any diarizer built from
        // it.
        return [this](std::stop_token) -> std::shared_ptr<PlatformSpeakerDiarizer> {
            ++loads;
            load();
            return diarizer;
        };
    }
};

// Two seconds of silence at 16 kHz, which is 32000 samples.
NormalizedAudio audio() { return {std::vector<float>(32000, 0.0f), 16000}; }

// Builds expected intervals from (speaker number, start, end) triples.
std::vector<SpeakerInterval> intervals(std::initializer_list<std::tuple<int, double, double>> list) {
    std::vector<SpeakerInterval> result;
    for (auto [id, start, end] : list) result.push_back({SpeakerID{id}, start, end});
    return result;
}

TEST(OfflineSpeakerDiarizerTests, PreparesOnce) {
    ScriptedFactory scripted;
    OfflineSpeakerDiarizer diarizer(scripted.factory());
    EXPECT_FALSE(diarizer.isPrepared());
    diarizer.prepare({});
    diarizer.prepare({});
    // Diarizing after preparation must not load again, so loads stays at 1.
    diarizer.diarize(audio(), {}, {});
    EXPECT_EQ(scripted.loads, 1);
    EXPECT_TRUE(diarizer.isPrepared());
    EXPECT_EQ(scripted.diarizer->samplesSeen, 32000u);
}

TEST(OfflineSpeakerDiarizerTests, DiarizePreparesByItself) {
    ScriptedFactory scripted;
    OfflineSpeakerDiarizer diarizer(scripted.factory());
    // The single label "A" becomes speaker 1, and its float times widen to 0.0 and 1.0.
    scripted.diarizer->segments = {{"A", 0.0f, 1.0f}};
    EXPECT_EQ(diarizer.diarize(audio(), {}, {}), intervals({{1, 0.0, 1.0}}));
    EXPECT_EQ(scripted.loads, 1);
}

TEST(OfflineSpeakerDiarizerTests, FailuresCarryTheirStage) {
    ScriptedFactory scripted;
    OfflineSpeakerDiarizer diarizer(scripted.factory());
    scripted.load = [] { throw std::runtime_error("The model archive is damaged"); };
    EXPECT_EQ(failureOf<TranscriptionFailure>([&] { diarizer.prepare({}); }),
              "Could not prepare the offline models. The model archive is damaged");
    // Preparing from within diarize keeps the preparation's failure.
    EXPECT_EQ(failureOf<TranscriptionFailure>([&] { diarizer.diarize(audio(), {}, {}); }),
              "Could not prepare the offline models. The model archive is damaged");
    EXPECT_FALSE(diarizer.isPrepared());

    // A failed preparation is tried again next time.
    scripted.load = [] {};
    // Loading now succeeds, so this diarize call loads for the third time and the failure comes
    // from process. The count is: failed prepare (1), failed preparation inside diarize (2), this
    // load (3). The next call is already prepared and does not load, so loads ends at 3.
    scripted.diarizer->beforeReturning = [] { throw std::runtime_error("out of memory"); };
    EXPECT_EQ(failureOf<TranscriptionFailure>([&] { diarizer.diarize(audio(), {}, {}); }),
              "Speaker detection failed. out of memory");
    // A TranscriptionFailure thrown by the platform diarizer keeps its own stage text instead of
    // being reworded as a speaker-detection failure.
    scripted.diarizer->beforeReturning = [] { throw TranscriptionFailure::processing("kept"); };
    EXPECT_EQ(failureOf<TranscriptionFailure>([&] { diarizer.diarize(audio(), {}, {}); }), "Processing failed. kept");
    EXPECT_EQ(scripted.loads, 3);
}

TEST(OfflineSpeakerDiarizerTests, NoDiarizerAfterPreparationIsUnavailable) {
    // The factory yields a null pointer, which must fail diarize as an unavailable model rather
    // than being used.
    OfflineSpeakerDiarizer diarizer([](std::stop_token) { return std::shared_ptr<PlatformSpeakerDiarizer>(); });
    EXPECT_EQ(failureOf<TranscriptionFailure>([&] { diarizer.diarize(audio(), {}, {}); }),
              "Speaker detection failed. The diarization model is unavailable");
}

TEST(OfflineSpeakerDiarizerTests, SortsAndNumbersSegments) {
    struct Case {
        const char* name;
        std::vector<DiarizedSegment> segments;
        std::vector<SpeakerInterval> expected;
    };
    // Order is by start, then by label. Numbers are given in order of first appearance after
    // sorting. In the first case the sorted labels are A, B, C, B, so A=1, B=2, C=3.
    const std::vector<Case> cases = {
        {"equal starts sort by label",
         {{"B", 0.0f, 1.0f}, {"A", 0.0f, 2.0f}, {"B", 3.0f, 4.0f}, {"C", 2.5f, 3.0f}},
         intervals({{1, 0.0, 2.0}, {2, 0.0, 1.0}, {3, 2.5, 3.0}, {2, 3.0, 4.0}})},
        {"a label keeps its first number",
         {{"x", 5.0f, 6.0f}, {"y", 1.0f, 2.0f}, {"x", 0.0f, 0.5f}, {"y", 7.0f, 8.0f}},
         intervals({{1, 0.0, 0.5}, {2, 1.0, 2.0}, {1, 5.0, 6.0}, {2, 7.0, 8.0}})},
        {"nothing", {}, {}},
        {"reversed and empty segments pass unchanged",
         {{"A", 2.0f, 1.0f}, {"A", 3.0f, 3.0f}},
         intervals({{1, 2.0, 1.0}, {1, 3.0, 3.0}})},
        {"equal start and label keep the diarizer's order",
         {{"A", 1.0f, 3.0f}, {"A", 1.0f, 2.0f}},
         intervals({{1, 1.0, 3.0}, {1, 1.0, 2.0}})},
        {"canonically equal labels are one speaker",
         {{"Jos\xC3\xA9", 0.0f, 1.0f}, {"Jose\xCC\x81", 2.0f, 3.0f}, {"K", 1.0f, 2.0f}},
         intervals({{1, 0.0, 1.0}, {2, 1.0, 2.0}, {1, 2.0, 3.0}})},
        {"times widen from single precision",
         {{"A", 0.1f, 0.7f}},
         {{SpeakerID{1}, static_cast<double>(0.1f), static_cast<double>(0.7f)}}},
    };
    // Each case gets a fresh factory and diarizer so that numbering starts again at 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFactory scripted;
        scripted.diarizer->segments = c.segments;
        OfflineSpeakerDiarizer diarizer(scripted.factory());
        EXPECT_EQ(diarizer.diarize(audio(), {}, {}), c.expected);
    }
}

TEST(OfflineSpeakerDiarizerTests, OverlappingPreparationsLeaveTheLastBox) {
    // Two preparations overlap: both load, and the one that finishes last leaves its box.
    ScriptedFactory first, second;
    // Both factory calls must arrive before either returns, which forces the two loads to overlap.
    testing::Rendezvous bothLoading(2);
    std::atomic<int> calls{0};
    OfflineSpeakerDiarizer diarizer([&](std::stop_token stop) -> std::shared_ptr<PlatformSpeakerDiarizer> {
        const int call = ++calls;
        EXPECT_TRUE(bothLoading.arriveAndWait());
        // The second call is held back 50 ms so that it finishes last.
        if (call == 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return call == 1 ? first.diarizer : second.diarizer;
    });
    std::thread a([&] { diarizer.prepare({}); });
    std::thread b([&] { diarizer.prepare({}); });
    a.join();
    b.join();
    EXPECT_EQ(calls, 2);
    // Segments are set only after both preparations. Output labelled from "later", and 0 samples
    // seen by the first diarizer, show that the second box is the one kept.
    second.diarizer->segments = {{"later", 0.0f, 1.0f}};
    first.diarizer->segments = {{"earlier", 0.0f, 1.0f}};
    EXPECT_EQ(diarizer.diarize(audio(), {}, {}), intervals({{1, 0.0, 1.0}}));
    EXPECT_EQ(second.diarizer->samplesSeen, 32000u);
    EXPECT_EQ(first.diarizer->samplesSeen, 0u);
}

}  // namespace
}  // namespace kestu
