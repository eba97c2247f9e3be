// The diarizer's model store against a fake model hub on 127.0.0.1; whole runs on the tiny
// random-weight networks (which cannot tell voices apart, so only the structure is checked) and on
// tiny networks trained on espeak-ng voices (scored against the meeting's reference); the scorer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "platform/diarizer/DiarizationScoring.h"
#include "platform/diarizer/OfflineDiarizer.h"
#include "platform/hub/testing/FakeModelHub.h"
#include "platform/parakeet/ParakeetTestSupport.h"
#include "support/TemporaryDirectory.h"

namespace platform::diarizer {
namespace {

namespace fs = std::filesystem;
using hub::testing::FakeModelHub;
using hub::testing::Reply;
using kestu::testing::TemporaryDirectory;

fs::path fixture(const std::string& name) { return fs::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures" / name; }

// The parent folders are created first because a model's file sits several folders deep in a store
// that starts empty; binary mode writes the bytes unchanged.
void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Keeps only the first third, so 900 bytes become 300 (and an empty string stays empty): a
// truncated archive that the store has to notice as damaged.
std::string damaged(std::string bytes) { return bytes.substr(0, bytes.size() / 3); }

// Members are initialised in declaration order, so the temporary folder and the fake hub exist
// before the store's initialiser reads their path and base URL; each test builds its own fixture
// and starts from an empty store.
struct StoreFixture {
    TemporaryDirectory folder;
    FakeModelHub hub;
    ModelStore store{folder.path(), hub.baseURL()};
    std::string vadBytes = parakeet_test::readText(fixture("tiny-vad.nemo"));
    std::string embedderBytes = parakeet_test::readText(fixture("tiny-titanet-a.nemo"));

    // Places each archive at the repository and file name that sourceOf gives the store, so the
    // tests never spell those names out themselves.
    void publish(const std::string& vad, const std::string& embedder) {
        hub.addFile(sourceOf(ModelKind::voiceActivity).repository, sourceOf(ModelKind::voiceActivity).fileName, vad, true);
        hub.addFile(sourceOf(ModelKind::speakerEmbedding).repository, sourceOf(ModelKind::speakerEmbedding).fileName,
                    embedder, true);
    }
    // Counts only the GET requests for this model's resolve path. Requests with other methods on
    // that path, and requests on other paths, are not counted.
    size_t downloads(ModelKind kind) {
        const ModelSource s = sourceOf(kind);
        size_t count = 0;
        for (const auto& r : hub.server().requests("/" + s.repository + "/resolve/main/" + s.fileName))
            count += r.method == "GET";
        return count;
    }
};

TEST(DiarizerModelStoreTests, FetchesMissingModelsOnceAndKeepsThem) {
    StoreFixture f;
    f.publish(f.vadBytes, f.embedderBytes);
    // The first load finds nothing on disk, so it fetches both models. The next lines check where
    // the VAD archive lands and that each model was fetched exactly once.
    const Models models = loadModels(f.store);
    EXPECT_TRUE(models.voiceActivity && models.speakerEmbedding);
    EXPECT_EQ(modelFile(f.store, ModelKind::voiceActivity),
              f.folder / "models/nvidia/Frame_VAD_Multilingual_MarbleNet_v2.0/model.nemo");
    EXPECT_TRUE(fs::exists(modelFile(f.store, ModelKind::speakerEmbedding)));
    EXPECT_EQ(f.downloads(ModelKind::voiceActivity), 1u);
    // A second load with both archives already stored must not fetch either one again, so both
    // counts stay at 1.
    loadModels(f.store);
    EXPECT_EQ(f.downloads(ModelKind::voiceActivity), 1u);
    EXPECT_EQ(f.downloads(ModelKind::speakerEmbedding), 1u);
}

TEST(DiarizerModelStoreTests, ADamagedArchiveIsFetchedOnceMore) {
    StoreFixture f;
    f.publish(f.vadBytes, f.embedderBytes);
    // Only the local VAD copy is truncated. The embedder is stored whole, so the store should
    // fetch the VAD archive once and leave the embedder alone (0 downloads).
    writeFile(modelFile(f.store, ModelKind::voiceActivity), damaged(f.vadBytes));
    writeFile(modelFile(f.store, ModelKind::speakerEmbedding), f.embedderBytes);
    EXPECT_NO_THROW(loadModels(f.store));
    EXPECT_EQ(f.downloads(ModelKind::voiceActivity), 1u);
    EXPECT_EQ(f.downloads(ModelKind::speakerEmbedding), 0u);
}

TEST(DiarizerModelStoreTests, AnArchiveDamagedAtTheSourceFailsAfterOneMoreFetch) {
    StoreFixture f;
    // The hub itself serves a truncated embedder. The store fetches it, finds it damaged, fetches
    // once more, gets the same bytes and then gives up with an error naming the repository.
    f.publish(f.vadBytes, damaged(f.embedderBytes));
    try {
        loadModels(f.store);
        FAIL() << "no failure";
    } catch (const DiarizerError& e) {
        EXPECT_NE(std::string(e.what()).find("The diarizer model nvidia/speakerverification_en_titanet_large is damaged"),
                  std::string::npos) << e.what();
    }
    // 2 = the first fetch plus the single retry; the retry happens once, not in a loop.
    EXPECT_EQ(f.downloads(ModelKind::speakerEmbedding), 2u);
}

TEST(DiarizerModelStoreTests, FetchFailuresNameTheModel) {
    {
        StoreFixture f;  // nothing published: 404
        try {
            loadModels(f.store);
            FAIL() << "no failure";
        } catch (const DiarizerError& e) {
            EXPECT_NE(std::string(e.what()).find("Could not download the diarizer model "
                                                 "nvidia/Frame_VAD_Multilingual_MarbleNet_v2.0"),
                      std::string::npos) << e.what();
        }
        // A failed download must leave nothing at the model's path, or a later load would take it
        // as present.
        EXPECT_FALSE(fs::exists(modelFile(f.store, ModelKind::voiceActivity)));
    }
    {
        StoreFixture f;  // every transfer of the archive is cut short
        f.publish(f.vadBytes, f.embedderBytes);
        // rfind with position 0 is a prefix test: only requests under /cdn/ have their connection
        // reset before any reply, and every other request is answered as usual. The archive's
        // transfer fails while the rest of the exchange succeeds.
        f.hub.setFault([](const hub::testing::RecordedRequest& r) -> std::optional<Reply> {
            if (r.path.rfind("/cdn/", 0) != 0) return std::nullopt;
            Reply reply;
            reply.fault = Reply::Fault::resetBeforeReply;
            return reply;
        });
        EXPECT_THROW(loadModels(f.store), DiarizerError);
        EXPECT_FALSE(fs::exists(modelFile(f.store, ModelKind::voiceActivity)));
    }
}

std::vector<float> meeting(double seconds) {
    // Three stretches of different test audio with pauses between them.
    std::vector<float> out;
    for (int64_t seed : {3, 4, 5}) {
        const std::vector<float> part = parakeet_test::speechLike(seconds / 3 - 0.8, seed);
        out.insert(out.end(), part.begin(), part.end());
        out.insert(out.end(), 12800, 0.0f);
    }
    return out;
}

// Random weights cannot separate voices, so only the shape of the result is checked. Segments are
// ordered, non-overlapping, non-empty, inside the recording and labelled speaker_. Each check is
// made both with the VAD and with everything treated as speech.
TEST(OfflineDiarizerTests, RunsOverRandomWeightsWithSoundStructure) {
    Models models;
    models.voiceActivity = FrameVadNetwork::loadArchive(fixture("tiny-vad.nemo"));
    models.speakerEmbedding = SpeakerEmbeddingNetwork::loadArchive(fixture("tiny-titanet-b.nemo"));
    const std::vector<float> audio = meeting(12.0);
    const double duration = static_cast<double>(audio.size()) / 16000.0;
    for (bool allSpeech : {false, true}) {
        SCOPED_TRACE(allSpeech ? "all speech" : "with the VAD");
        Configuration configuration;
        configuration.treatAllAsSpeech = allSpeech;
        configuration.voiceActivity.onset = 0.3;  // random weights give modest probabilities
        configuration.voiceActivity.offset = 0.2;
        configuration.embeddingBatch = 4;  // several batches, each reported
        OfflineDiarizer diarizer(configuration);
        diarizer.setModels(models);
        const std::vector<SpeakerSegment> segments = diarizer.process(audio);
        // Only the all-speech run must find segments; with the VAD the random probabilities may
        // stay below the onset everywhere.
        if (allSpeech) EXPECT_FALSE(segments.empty());
        float previousEnd = 0;
        for (const SpeakerSegment& s : segments) {
            // Each start at or after the previous end means the segments come sorted and never
            // overlap.
            EXPECT_GE(s.start, previousEnd);
            EXPECT_LT(s.start, s.end);
            // The 1e-3 s allowance covers float rounding of the last segment's end against the
            // sample count.
            EXPECT_LE(s.end, duration + 1e-3);
            EXPECT_EQ(s.speaker.rfind("speaker_", 0), 0u);
            previousEnd = s.end;
        }
        // Progress runs from 0 (speech found) through each batch to 1 (clustered), and a run
        // that reports it finds the same segments.
        std::vector<double> shares;
        // The second argument is left empty. The run with a progress callback must return exactly
        // the same segments as the run without one.
        EXPECT_EQ(diarizer.process(audio, {}, [&](double share) { shares.push_back(share); }), segments);
        // 4 = the 0 and 1 ends plus at least two batch reports, since all 12 s of speech yield
        // windows for more than one batch of 4. With the VAD, only the two ends are required.
        ASSERT_GE(shares.size(), allSpeech ? 4u : 2u);
        EXPECT_EQ(shares.front(), 0.0);
        EXPECT_EQ(shares.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    }
    // A diarizer without models throws rather than returning an empty result.
    OfflineDiarizer empty;
    EXPECT_THROW(empty.process(audio), DiarizerError);
    OfflineDiarizer silence;
    silence.setModels(models);
    // Silence and an empty recording are not errors: they give no segments.
    EXPECT_TRUE(silence.process(std::vector<float>(16000, 0.0f)).empty());
    EXPECT_TRUE(silence.process({}).empty());
}

// A recording held in 16 bits is read as the floats it stands for, by the voice activity a chunk at
// a time and by the embedder a window at a time: the same segments as from those floats.
TEST(OfflineDiarizerTests, SixteenBitSamplesGiveWhatTheirFloatValuesGive) {
    Models models;
    models.voiceActivity = FrameVadNetwork::loadArchive(fixture("tiny-vad.nemo"));
    models.speakerEmbedding = SpeakerEmbeddingNetwork::loadArchive(fixture("tiny-titanet-b.nemo"));
    const auto [pcm, floats] = parakeet_test::inSixteenBits(meeting(12.0));
    Configuration configuration;
    configuration.voiceActivity.onset = 0.3;  // random weights give modest probabilities
    configuration.voiceActivity.offset = 0.2;
    configuration.vadChunkFrames = 150;  // several chunks
    configuration.embeddingBatch = 4;
    OfflineDiarizer diarizer(configuration);
    diarizer.setModels(models);
    const std::vector<SpeakerSegment> fromFloats = diarizer.process(floats);
    ASSERT_FALSE(fromFloats.empty());
    // The 16-bit overload must match the float result exactly, not just approximately, across
    // several VAD chunks and embedding batches.
    EXPECT_EQ(diarizer.process(pcm), fromFloats);
}

TEST(OfflineDiarizerTests, TellsThreeTrainedVoicesApart) {
    // Networks trained on espeak-ng voices; the meeting's sentences are none of their training clips.
    Models models;
    models.voiceActivity = FrameVadNetwork::loadArchive(fixture("voices-vad.nemo"));
    models.speakerEmbedding = SpeakerEmbeddingNetwork::loadArchive(fixture("voices-titanet.nemo"));
    int rate = 0;
    const std::vector<float> audio = diarizer_test::readWav16(fixture("voices-meeting.wav"), rate);
    // The diarizer takes 16 kHz audio, so any other rate in the file would make the score
    // meaningless.
    ASSERT_EQ(rate, 16000);
    OfflineDiarizer diarizer;
    diarizer.setModels(models);
    std::vector<diarizer_test::LabelledSpan> hypothesis;
    // Speaker names need not match the reference's; the scorer maps labels (see "other names, same
    // turns" below).
    for (const SpeakerSegment& s : diarizer.process(audio)) hypothesis.push_back({s.start, s.end, s.speaker});
    const auto reference = diarizer_test::readRttm(fixture("voices-meeting.rttm"));
    // With a 0.25 s collar, boundary errors within 0.25 s of a reference turn edge are not scored.
    const diarizer_test::ErrorRate der = diarizer_test::diarizationErrorRate(reference, hypothesis, 0.25);
    EXPECT_EQ(diarizer_test::speakerCount(hypothesis), 3u);
    EXPECT_LE(der.rate(), 0.10) << "missed " << der.missed << " s, false alarm " << der.falseAlarm
                                << " s, confusion " << der.confusion << " s of " << der.scored << " s";
    // Prints the rate in percent in the same bracketed style as gtest's own lines, for reading in
    // the log.
    std::cout << "[ DER      ] " << 100 * der.rate() << " % (missed " << der.missed << " s, false alarm "
              << der.falseAlarm << " s, confusion " << der.confusion << " s of " << der.scored << " s)\n";
}

TEST(DiarizationScoringTests, ErrorRates) {
    using diarizer_test::LabelledSpan;
    // 4 + 4 + 2 = 10 s of reference speech, with pauses at 4–5 s and 9–10 s.
    const std::vector<LabelledSpan> reference = {{0, 4, "a"}, {5, 9, "b"}, {10, 12, "a"}};
    struct Case {
        const char* name;
        std::vector<LabelledSpan> hypothesis;
        double collar, missed, falseAlarm, confusion, scored;
    };
    const Case cases[] = {
        {"other names, same turns", {{0, 4, "x"}, {5, 9, "y"}, {10, 12, "x"}}, 0.0, 0, 0, 0, 10},
        {"edges moved inside the collar", {{0.2, 3.8, "x"}, {4.9, 9.2, "y"}, {10, 12, "x"}}, 0.25, 0, 0, 0, 8.5},
        {"one speaker for all", {{0, 12, "x"}}, 0.0, 0, 2, 4, 10},
        {"a turn missed, a pause filled", {{0, 4, "x"}, {4, 5, "x"}, {5, 9, "y"}}, 0.0, 2, 1, 0, 10},
        {"a third label", {{0, 4, "x"}, {5, 9, "y"}, {10, 12, "z"}}, 0.0, 0, 0, 2, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const diarizer_test::ErrorRate e = diarizer_test::diarizationErrorRate(reference, c.hypothesis, c.collar);
        // 2e-3 s allows for float arithmetic in the scorer's sums.
        EXPECT_NEAR(e.missed, c.missed, 2e-3);
        EXPECT_NEAR(e.falseAlarm, c.falseAlarm, 2e-3);
        EXPECT_NEAR(e.confusion, c.confusion, 2e-3);
        EXPECT_NEAR(e.scored, c.scored, 2e-3);
    }
}

}  // namespace
}  // namespace platform::diarizer
