// The Parakeet back end and session over the real recognizer: ids of the other family, the
// configuration each model gets, presence, validity and downloads on a fake model hub on
// 127.0.0.1, and transcriptions with the recognizer's tiny random-weight fixture models standing in
// for the real ones, also through the real speech-model manager.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "kestu/Model/ApplicationFolder.h"
#include "kestu/Transcription/LocalTranscriptionService.h"
#include "kestu/Transcription/ParakeetTranscriptionModelBackend.h"
#include "kestu/Transcription/TranscriptionFailure.h"
#include "platform/hub/testing/FakeModelHub.h"
#include "platform/parakeet/ParakeetModel.h"
#include "support/TemporaryDirectory.h"

using namespace kestu;
using platform::hub::testing::FakeModelHub;
using kestu::testing::TemporaryDirectory;
namespace fs = std::filesystem;
namespace pk = platform::parakeet;

namespace {

// Fixture archives live in the source tree, found through the KESTU_SOURCE_DIR macro.
fs::path fixtureModel(const std::string& name) {
    return fs::path(KESTU_SOURCE_DIR) / "tests/platform/parakeet/fixtures" / (name + ".nemo");
}

// Reads the whole file in binary mode, so served or patched bytes match the file exactly.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unlike the shared helper, this returns the caught error object itself, so tests compare errors
// by value. It gives nullopt when nothing is thrown, and other exception types pass through.
template <typename E, typename F>
std::optional<E> failureOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

// Voiced-sounding input: a few harmonics under a slow envelope, with a little noise.
NormalizedAudio testAudio(double seconds, unsigned seed = 1) {
    // The sample count is fixed at 16 kHz; for example, 1.5 s gives 24000 samples.
    const size_t n = static_cast<size_t>(seconds * 16000);
    std::vector<float> samples(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double v = 0;
        // Six harmonics with amplitude 1/k on a base of 150 Hz times (1 + 0.05·seed). Seed 1 gives
        // 157.5 Hz and seed 11 gives 232.5 Hz, so different seeds sound different.
        for (int k = 1; k <= 6; ++k) v += std::sin(2 * M_PI * 150.0 * k * t * (1 + 0.05 * seed)) / k;
        // A linear congruential step, so the noise is the same on every run for a given seed.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 fall in [0, 1), and minus 0.5 this becomes [-0.5, 0.5).
        const double noise = (static_cast<double>(state >> 8) / (1 << 24)) - 0.5;
        // A 2 Hz envelope swings between 0.2 and 1.0 of 0.1 times the harmonic sum. The noise adds
        // at most ±0.01.
        samples[i] = static_cast<float>(0.1 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 2.0 * t)) + 0.02 * noise);
    }
    return NormalizedAudio(samples, 16000);
}

// The reference result: a fresh recognizer with the back end's configuration and a fresh decoder
// state, its words copied into TimedWord. Session results are compared against this.
std::vector<TimedWord> recognizerWords(TranscriptionModelID id, std::shared_ptr<const pk::LoadedModel> model,
                                       const NormalizedAudio& audio) {
    const pk::Recognizer recognizer(ParakeetTranscriptionModelBackend::configuration(id), std::move(model));
    auto state = recognizer.makeDecoderState();
    std::vector<TimedWord> words;
    for (const auto& w : recognizer.wordsFromTokens(recognizer.transcribe(audio.samples, *state).tokenTimings)) {
        words.push_back(TimedWord{w.word, w.startTime, w.endTime});
    }
    return words;
}

// In-memory store for both selection interfaces, starting at TDT v3 and automatic language.
struct MemorySelectionStore : TranscriptionModelSelectionStoring, TranscriptionLanguageSelectionStoring {
    TranscriptionModelID loadDefaultModel() const override { return model; }
    void saveDefaultModel(TranscriptionModelID m) override { model = m; }
    TranscriptionLanguageID loadDefaultLanguage() const override { return language; }
    void saveDefaultLanguage(const TranscriptionLanguageID& l) override { language = l; }
    TranscriptionModelID model = TranscriptionModelID::parakeetTDTv3;
    TranscriptionLanguageID language = TranscriptionLanguageID::automatic();
};

}  // namespace

// Every entry point must refuse the Whisper ids with unsupportedModel.
TEST(ParakeetBackend, AnswersOnlyForParakeetModels) {
    FakeModelHub hub;
    TemporaryDirectory dir;
    ParakeetTranscriptionModelBackend backend(dir.path(), hub.baseURL());
    for (auto id : {TranscriptionModelID::whisperSmall, TranscriptionModelID::whisperLargeV3Turbo,
                    TranscriptionModelID::whisperLargeV3}) {
        EXPECT_FALSE(backend.isModelDownloaded(id));
        EXPECT_FALSE(ParakeetTranscriptionModelBackend::recognizerModel(id));
        const auto unsupported = TranscriptionModelServiceError::unsupportedModel();
        EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { backend.validateModel(id); }), unsupported);
        EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { backend.downloadModel(id, true, {}, {}); }), unsupported);
        EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { backend.makeSession(id); }), unsupported);
    }
    // No request and an empty store show that the refusal comes before any download or file write.
    EXPECT_TRUE(hub.server().requests().empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ParakeetBackend, ConfiguresEachModelsSessionAndKeepsModelsInItsStore) {
    const struct {
        TranscriptionModelID id;
        pk::Model model;
        bool melContext;
    } cases[] = {
        {TranscriptionModelID::parakeetTDT110M, pk::Model::tdt110M, true},
        {TranscriptionModelID::parakeetTDTv2, pk::Model::tdtV2, true},
        {TranscriptionModelID::parakeetTDTv3, pk::Model::tdtV3, false},
        {TranscriptionModelID::parakeetTDTJapanese, pk::Model::tdtJapanese, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ParakeetTranscriptionModelBackend::recognizerModel(c.id), c.model);
        const pk::Configuration config = ParakeetTranscriptionModelBackend::configuration(c.id);
        EXPECT_EQ(config.sampleRate, 16000);
        // 480000 samples is 30 s at 16 kHz, the window length the long-input test relies on.
        EXPECT_EQ(config.streamingThresholdSamples, 480000u);
        EXPECT_EQ(config.chunkConcurrency, 4);
        // Of the four models, only v3 turns off mel context across chunks.
        EXPECT_EQ(config.melContextAcrossChunks, c.melContext);
        EXPECT_TRUE(config.seamRepair);
        EXPECT_DOUBLE_EQ(config.minimumSeamGapSeconds, 1.5);
    }
    EXPECT_EQ(ParakeetTranscriptionModelBackend::defaultStoreRoot(), applicationFolder() / "Models" / "ParakeetEngine");
    // Built only to read its store paths; the address on port 1 is never needed here.
    const ParakeetTranscriptionModelBackend backend("/store", "http://127.0.0.1:1");
    // Archives sit under models/<hub repository>/model.nemo in the store.
    EXPECT_EQ(pk::modelFile(backend.store(), pk::Model::tdtV2),
              fs::path("/store/models/nvidia/parakeet-tdt-0.6b-v2/model.nemo"));
}

TEST(ParakeetBackend, DownloadsValidatesAndReportsDamage) {
    FakeModelHub hub;
    // The tiny fixture is served under v2's repository and file name.
    hub.addFile("nvidia/parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2.nemo", readFile(fixtureModel("tiny-80")), true);
    TemporaryDirectory dir;
    ParakeetTranscriptionModelBackend backend(dir.path(), hub.baseURL());
    const auto v2 = TranscriptionModelID::parakeetTDTv2;
    EXPECT_FALSE(backend.isModelDownloaded(v2));

    std::mutex mutex;
    std::vector<double> fractions;
    // Progress fractions are gathered under a lock; the last one must be 1.0.
    backend.downloadModel(v2, false, [&](double f) {
        std::lock_guard lock(mutex);
        fractions.push_back(f);
    }, {});
    EXPECT_TRUE(backend.isModelDownloaded(v2));
    EXPECT_TRUE(backend.validateModel(v2));
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // The encoder is kept in 8 bits beside the archive: both files make the model.
    const fs::path file = pk::modelFile(backend.store(), pk::Model::tdtV2);
    const fs::path encoder = pk::encoderFile(backend.store(), pk::Model::tdtV2);
    ASSERT_TRUE(fs::is_regular_file(encoder));
    // Moving the encoder away makes the model count as absent, and putting it back makes it
    // present again.
    fs::rename(encoder, dir / "kept");
    EXPECT_FALSE(backend.isModelDownloaded(v2));
    fs::rename(dir / "kept", encoder);
    EXPECT_TRUE(backend.isModelDownloaded(v2));

    // A damaged 8-bit encoder is present but not valid; forcing the download makes it again from
    // the archive, which is not fetched again.
    {
        std::string bytes = readFile(encoder);
        // Flipping one bit keeps the size, so the model still counts as present but fails
        // validation.
        bytes[bytes.size() / 2] ^= 1;
        std::ofstream(encoder, std::ios::binary) << bytes;
    }
    EXPECT_TRUE(backend.isModelDownloaded(v2));
    EXPECT_FALSE(backend.validateModel(v2));
    // Request count before the forced download. Equality afterwards shows the encoder was rebuilt
    // from the local archive.
    const auto requests = hub.server().requests().size();
    backend.downloadModel(v2, true, {}, {});
    EXPECT_TRUE(backend.validateModel(v2));
    EXPECT_EQ(hub.server().requests().size(), requests);

    // A cut archive is present but not valid; forcing the download mends it.
    fs::resize_file(file, fs::file_size(file) / 2);
    EXPECT_TRUE(backend.isModelDownloaded(v2));
    EXPECT_FALSE(backend.validateModel(v2));
    backend.downloadModel(v2, true, {}, {});
    EXPECT_TRUE(backend.validateModel(v2));
    EXPECT_GT(hub.server().requests().size(), requests);

    // What cannot be read at all is the recognizer's error, passed on unchanged.
    fs::remove(file);
    // A directory in place of the archive cannot be read. Validate, makeSession and download for
    // 110M all surface pk::RecognizerError unchanged.
    fs::create_directories(file);
    EXPECT_THROW(backend.validateModel(v2), pk::RecognizerError);
    EXPECT_THROW(backend.makeSession(TranscriptionModelID::parakeetTDT110M), pk::RecognizerError);
    EXPECT_THROW(backend.downloadModel(TranscriptionModelID::parakeetTDT110M, false, {}, {}), pk::RecognizerError);
}

// The session must match a fresh recognizer on every call, whatever language or sample-rate label
// the audio carries.
TEST(ParakeetSession, ReturnsTheRecognizersWordsFromAFreshStateWhateverTheLanguage) {
    const auto v2 = TranscriptionModelID::parakeetTDTv2;
    const fs::path nemo = fixtureModel("tiny-128");
    const auto recognizer = std::make_shared<const pk::Recognizer>(ParakeetTranscriptionModelBackend::configuration(v2),
                                                                   pk::loadModelFile(nemo));
    auto session = std::make_shared<ParakeetTranscriptionSession>(recognizer);
    const NormalizedAudio first = testAudio(1.5, 1);
    const NormalizedAudio second = testAudio(2.0, 11);
    const std::vector<TimedWord> expected = recognizerWords(v2, pk::loadModelFile(nemo), first);
    ASSERT_FALSE(expected.empty());
    {  // With these inputs a carried state changes the result, so the checks below can tell.
        auto carried = recognizer->makeDecoderState();
        recognizer->transcribe(second.samples, *carried);
        const auto tokens = recognizer->transcribe(first.samples, *carried).tokenTimings;
        std::vector<TimedWord> continued;
        for (const auto& w : recognizer->wordsFromTokens(tokens)) continued.push_back({w.word, w.startTime, w.endTime});
        ASSERT_NE(continued, expected);
    }

    // The second audio goes first, so a state kept from this call would change the next result.
    EXPECT_EQ(session->transcribe(second, TranscriptionLanguageID("en"), {}, {}), recognizerWords(v2, pk::loadModelFile(nemo), second));
    // The second transcription does not continue from where the first ended.
    EXPECT_EQ(session->transcribe(first, TranscriptionLanguageID("en"), {}, {}), expected);
    // "de" is not a language of the model; it is not used.
    EXPECT_EQ(session->transcribe(first, TranscriptionLanguageID("de"), {}, {}), expected);
    // The sample rate is not looked at either: the samples are taken as 16 kHz.
    NormalizedAudio relabelled = first;
    // Only the label changes; the same samples give the same words.
    relabelled.sampleRate = 44100;
    EXPECT_EQ(session->transcribe(relabelled, TranscriptionLanguageID::automatic(), {}, {}), expected);
}

TEST(ParakeetSession, ALongInputTellsOfEachWindowItHasTranscribed) {
    const auto v3 = TranscriptionModelID::parakeetTDTv3;
    ParakeetTranscriptionSession session(std::make_shared<const pk::Recognizer>(
        ParakeetTranscriptionModelBackend::configuration(v3), pk::loadModelFile(fixtureModel("tiny-128"))));
    // 70 s in windows of 30 s: three windows.
    const NormalizedAudio audio = testAudio(70.0, 5);
    int advances = 0;
    const auto words = session.transcribe(audio, TranscriptionLanguageID::automatic(), {}, [&] { ++advances; });
    EXPECT_EQ(advances, 3);
    // Without a handler the words are the same, so progress reporting does not change the result.
    EXPECT_EQ(words, session.transcribe(audio, TranscriptionLanguageID::automatic(), {}, {}));
}

TEST(ParakeetSession, NoTokensFailsTheTranscription) {
    ParakeetTranscriptionSession session(std::make_shared<const pk::Recognizer>(
        ParakeetTranscriptionModelBackend::configuration(TranscriptionModelID::parakeetTDTv3),
        pk::loadModelFile(fixtureModel("tiny-blank"))));
    NormalizedAudio silence{std::vector<float>(16000, 0.0f), 16000};
    // With the tiny-blank fixture, both silence and voiced audio end in the same transcription
    // failure.
    for (const NormalizedAudio& audio : {silence, testAudio(1.0)}) {
        const auto failure = failureOf<TranscriptionFailure>([&] { session.transcribe(audio, TranscriptionLanguageID("en"), {}, {}); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, TranscriptionFailure::transcription("Parakeet returned no timestamped words"));
        // what() puts the stage text "Transcription failed." before the description.
        EXPECT_STREQ(failure->what(), "Transcription failed. Parakeet returned no timestamped words");
    }
}

TEST(ParakeetThroughTheManager, DownloadsPreparesAndTranscribes) {
    FakeModelHub hub;
    hub.addFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", readFile(fixtureModel("tiny-128")), true);
    TemporaryDirectory dir;
    auto backend = std::make_shared<ParakeetTranscriptionModelBackend>(dir.path(), hub.baseURL());
    auto store = std::make_shared<MemorySelectionStore>();
    LocalTranscriptionService manager({{TranscriptionModelFamily::parakeet, backend}}, store, store);
    const auto v3 = TranscriptionModelID::parakeetTDTv3;
    // A fresh store starts in the notDownloaded state.
    EXPECT_EQ(manager.loadModels().states.at(v3).kind(), TranscriptionModelState::Kind::notDownloaded);

    // Preparation downloads the model as needed; a second call returns the same session object.
    const auto session = manager.prepareSession(v3);
    ASSERT_TRUE(session);
    EXPECT_EQ(manager.prepareSession(v3), session);
    EXPECT_TRUE(backend->isModelDownloaded(v3));
    const NormalizedAudio audio = testAudio(1.5, 3);
    const auto words = session->transcribe(audio, TranscriptionLanguageID::automatic(), {}, {});
    // The recognizer's words with the model as the back end loads it: the encoder in 8 bits.
    EXPECT_EQ(words, recognizerWords(v3, pk::loadModel(backend->store(), pk::Model::tdtV3, pk::EncoderPrecision::int8), audio));
    EXPECT_NO_THROW(manager.validateModel(v3));
    EXPECT_NO_THROW(manager.selectDefaultModel(v3));

    // A damaged 8-bit encoder is made again from the archive when the next manager prepares the
    // model, without fetching anything, and gives the same words.
    const fs::path encoder = pk::encoderFile(backend->store(), pk::Model::tdtV3);
    // Truncating by one byte damages the encoder; a new service must rebuild it from the archive
    // with no request.
    fs::resize_file(encoder, fs::file_size(encoder) - 1);
    const auto requests = hub.server().requests().size();
    LocalTranscriptionService next({{TranscriptionModelFamily::parakeet, backend}}, store, store);
    const auto again = next.prepareSession(v3);
    ASSERT_TRUE(again);
    EXPECT_TRUE(backend->validateModel(v3));
    EXPECT_EQ(hub.server().requests().size(), requests);
    EXPECT_EQ(again->transcribe(audio, TranscriptionLanguageID::automatic(), {}, {}), words);
}

// A download that fails on the model hub names the model and says what to do, in the manager's
// download (the settings window) and in the preparation before a transcription alike; addresses
// and transport texts stay out of what the user reads.
TEST(ParakeetThroughTheManager, AFailedDownloadNamesTheModelAndSaysWhatToDo) {
    struct Case {
        const char* name;
        std::function<void(FakeModelHub&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unreachable", [](FakeModelHub& hub) { hub.server().close(); },
         "Parakeet TDT v3 could not be downloaded: the model hub cannot be reached. Check the network connection, "
         "or download a model in Settings."},
        {"missing", [](FakeModelHub&) {},
         "Parakeet TDT v3 could not be downloaded: the model hub does not have the files. Try again later, or "
         "download a model in Settings."},
        {"refused",
         [](FakeModelHub& hub) {
             // Every request is answered with 403.
             hub.setFault([](const platform::hub::testing::RecordedRequest&) {
                 return std::optional(platform::hub::testing::Reply::text(403, "refused"));
             });
         },
         "Parakeet TDT v3 could not be downloaded: the model hub refused access to the files. Try again later, or "
         "download a model in Settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelHub hub;
        // The address is taken before arrange runs, so the closed-server case still points at that
        // address.
        const std::string address = hub.baseURL();
        c.arrange(hub);
        TemporaryDirectory dir;
        auto backend = std::make_shared<ParakeetTranscriptionModelBackend>(dir.path(), address);
        auto store = std::make_shared<MemorySelectionStore>();
        LocalTranscriptionService manager({{TranscriptionModelFamily::parakeet, backend}}, store, store);
        const auto v3 = TranscriptionModelID::parakeetTDTv3;

        std::string downloadFailure;
        try {
            // The manager's download must throw the user-facing text, and the model's state
            // becomes failed with that same text.
            manager.downloadModel(v3, {});
        } catch (const std::exception& e) {
            downloadFailure = e.what();
        }
        EXPECT_EQ(downloadFailure, c.expected);
        EXPECT_EQ(manager.loadModels().states.at(v3), TranscriptionModelState::failed(c.expected));

        const auto preparationFailure = failureOf<TranscriptionFailure>([&] { manager.prepareSession(v3); });
        ASSERT_TRUE(preparationFailure);
        // Preparation puts its stage prefix before the same message.
        EXPECT_EQ(preparationFailure->description(), "Could not prepare the offline models. " + c.expected);
        // No URL scheme, loopback address or transport phrase may reach the user's text.
        for (const std::string& hidden : {std::string("http"), std::string("127.0.0.1"), std::string("Could not connect")})
            EXPECT_EQ(preparationFailure->description().find(hidden), std::string::npos) << hidden;
    }
}
