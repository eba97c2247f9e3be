// The Whisper back end and session: model folders, the completeness checks, downloads from a fake
// model hub on 127.0.0.1 (the tiny random-weight models of the engine's tests stand in for the
// real ones), the decoding options and the word filter.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include "kestu/Transcription/TranscriptionFailure.h"
#include "kestu/Transcription/WhisperTranscriptionModelBackend.h"
#include "platform/hub/HubClient.h"
#include "platform/hub/testing/FakeModelHub.h"
#include "platform/inference/Blas.h"
#include "platform/inference/SafeTensors.h"
#include "platform/whisper/Fixtures.h"
#include "platform/whisper/WhisperDecoder.h"
#include "platform/whisper/WhisperRecognizer.h"
#include "support/TemporaryDirectory.h"
#include "kestu/Transcription/WhisperTestHub.h"

using namespace kestu;
using platform::hub::testing::FakeModelHub;
using platform::hub::testing::RecordedRequest;
using platform::hub::testing::Reply;
using kestu::testing::TemporaryDirectory;
using kestu::testing::WhisperHub;
namespace fs = std::filesystem;
namespace pw = platform::whisper;

namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates any missing parent folders first, so tests can write into nested folders of a fresh
// temporary directory.
void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the caught exception of type E, or nothing when f returns normally. Exceptions of other
// types pass through.
template <typename E, typename F>
std::optional<E> failureOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

class WhisperBackend : public ::testing::Test {
protected:
    WhisperHub hub;
    TemporaryDirectory base;
    // The backend keeps its models under the temporary base and downloads them from the fake hub's
    // address.
    WhisperTranscriptionModelBackend backend{base.path(), hub.hub.baseURL()};
};

}  // namespace

TEST_F(WhisperBackend, ModelFoldersFollowTheTable) {
    const std::vector<std::pair<TranscriptionModelID, std::string>> table = {
        {TranscriptionModelID::whisperSmall, "openai_whisper-small_216MB"},
        {TranscriptionModelID::whisperLargeV3Turbo, "openai_whisper-large-v3-v20240930_turbo_632MB"},
        {TranscriptionModelID::whisperLargeV3, "openai_whisper-large-v3-v20240930_626MB"},
    };
    // Each Whisper model has its own folder under models/openai, and Parakeet has none.
    for (const auto& [id, name] : table) EXPECT_EQ(backend.modelFolder(id), base.path() / "models" / "openai" / name);
    EXPECT_FALSE(backend.modelFolder(TranscriptionModelID::parakeetTDTv3).has_value());
}

TEST_F(WhisperBackend, DefaultDownloadBaseIsUnderApplicationSupport) {
    // Restores both environment variables when the test ends, unsetting any that were absent, so
    // later tests see the original environment.
    struct Restore {
        std::optional<std::string> data, home;
        ~Restore() {
            data ? ::setenv("XDG_DATA_HOME", data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
            home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
        }
    } restore{std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt,
              std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt};
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    // When XDG_DATA_HOME is set, the base lies below it.
    EXPECT_EQ(WhisperTranscriptionModelBackend::defaultDownloadBase(), fs::path("/data/home/Kestu/Models/WhisperEngine"));
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/someone", 1);
    // Without XDG_DATA_HOME, the base falls back to HOME/.local/share.
    EXPECT_EQ(WhisperTranscriptionModelBackend::defaultDownloadBase(),
              fs::path("/home/someone/.local/share/Kestu/Models/WhisperEngine"));
}

TEST_F(WhisperBackend, ParakeetModelsAreRejected) {
    const auto parakeet = TranscriptionModelID::parakeetTDTv3;
    EXPECT_FALSE(backend.isModelDownloaded(parakeet));
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { backend.validateModel(parakeet); }),
              TranscriptionModelServiceError::unsupportedModel());
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { backend.downloadModel(parakeet, false, {}, {}); }),
              TranscriptionModelServiceError::unsupportedModel());
    // Parakeet is rejected before any request is made or any folder is created.
    EXPECT_EQ(hub.count("/"), 0);
    EXPECT_FALSE(fs::exists(base.path() / "models"));
    // makeSession reports Parakeet as an invalid model, unlike the unsupported-model error given
    // by the other calls.
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { backend.makeSession(parakeet); }),
              TranscriptionModelServiceError::invalidModel());
}

TEST_F(WhisperBackend, DownloadFetchesTheModelAndTheTokenizerWithProgress) {
    const auto model = TranscriptionModelID::whisperSmall;
    EXPECT_FALSE(backend.isModelDownloaded(model));
    std::vector<double> progress;
    backend.downloadModel(model, false, [&](double f) { progress.push_back(f); }, {});
    EXPECT_TRUE(backend.isModelDownloaded(model));
    EXPECT_TRUE(backend.validateModel(model));
    ASSERT_FALSE(progress.empty());
    // Progress only ever rises and ends at exactly 1.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    const fs::path folder = *backend.modelFolder(model);
    EXPECT_EQ(readFile(folder / "model.safetensors"), readFile(fixtureFolder("tiny") / "model.safetensors"));
    // Each tokenizer file is requested exactly once.
    EXPECT_EQ(hub.count("/openai/whisper-small/resolve/main/tokenizer.json"), 1);
    EXPECT_EQ(hub.count("/openai/whisper-small/resolve/main/tokenizer_config.json"), 1);

    auto session = backend.makeSession(model);
    ASSERT_TRUE(session);
    EXPECT_TRUE(std::dynamic_pointer_cast<WhisperTranscriptionSession>(session));
}

TEST_F(WhisperBackend, ShardedWeightsAndTheLargeV3Tokenizer) {
    const auto model = TranscriptionModelID::whisperLargeV3Turbo;
    backend.downloadModel(model, false, {}, {});
    EXPECT_TRUE(backend.isModelDownloaded(model));
    const fs::path folder = *backend.modelFolder(model);
    // The turbo repository is served the sharded fixture, so its second shard must be present.
    EXPECT_TRUE(fs::exists(folder / "model-00002-of-00002.safetensors"));
    // The turbo model's tokenizer is taken from the large-v3 repository and never from its own.
    EXPECT_EQ(hub.count("/openai/whisper-large-v3/resolve/main/tokenizer.json"), 1);
    EXPECT_EQ(hub.count("/openai/whisper-large-v3-turbo/resolve/main/tokenizer.json"), 0);
    EXPECT_NO_THROW(backend.makeSession(model));
}

TEST_F(WhisperBackend, ACompleteModelDownloadedAgainOnlyFetchesTheTokenizerFiles) {
    const auto model = TranscriptionModelID::whisperSmall;
    backend.downloadModel(model, false, {}, {});
    hub.clear();
    backend.downloadModel(model, false, {}, {});
    // A complete folder gets no weights fetched again.
    EXPECT_EQ(hub.count("model.safetensors"), 0);
    EXPECT_EQ(hub.count("config.json"), 1);  // tokenizer_config.json only
    // "tokenizer.json" is not part of "tokenizer_config.json", so this counts only the tokenizer
    // file itself.
    EXPECT_EQ(hub.count("tokenizer.json"), 1);
    EXPECT_TRUE(backend.isModelDownloaded(model));
}

TEST_F(WhisperBackend, AForcedDownloadRemovesTheFolderFirst) {
    const auto model = TranscriptionModelID::whisperSmall;
    backend.downloadModel(model, false, {}, {});
    const fs::path folder = *backend.modelFolder(model);
    // A file the model does not use; a forced download must clear the whole folder, not just
    // overwrite the known files.
    writeFile(folder / "stale.bin", "old");
    hub.clear();
    backend.downloadModel(model, true, {}, {});
    EXPECT_FALSE(fs::exists(folder / "stale.bin"));
    EXPECT_GE(hub.count("/openai/whisper-small/resolve/main/model.safetensors"), 1);
    EXPECT_TRUE(backend.isModelDownloaded(model));
}

TEST_F(WhisperBackend, ARefusedTokenizerDownloadIsAnInvalidModel) {
    // The hub answers 404 for every path that contains this text.
    hub.notFound = "tokenizer_config.json";
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>(
                  [&] { backend.downloadModel(TranscriptionModelID::whisperSmall, false, {}, {}); }),
              TranscriptionModelServiceError::invalidModel());
    // The weights and configurations are in place, yet without the tokenizer files the model does
    // not count as downloaded.
    EXPECT_TRUE(WhisperTranscriptionModelBackend::hasModelComponents(*backend.modelFolder(TranscriptionModelID::whisperSmall)));
    EXPECT_FALSE(backend.isModelDownloaded(TranscriptionModelID::whisperSmall));
}

TEST_F(WhisperBackend, AFailedModelDownloadPassesTheHubError) {
    hub.notFound = "model.safetensors";
    // The hub's own error passes through unconverted instead of becoming a model service error.
    EXPECT_THROW(backend.downloadModel(TranscriptionModelID::whisperSmall, false, {}, {}), platform::hub::HubError);
    EXPECT_FALSE(backend.isModelDownloaded(TranscriptionModelID::whisperSmall));
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { backend.makeSession(TranscriptionModelID::whisperSmall); }),
              TranscriptionModelServiceError::invalidModel());
}

TEST_F(WhisperBackend, AShardIndexThatNamesOtherFilesFailsTheDownloadWithoutTouchingThem) {
    const auto model = TranscriptionModelID::whisperLargeV3Turbo;
    // The index maps weights to one real shard and to two files the folder already uses, so the
    // download must fail before it fetches any shard.
    const std::string index =
        R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"config.json","c":"model.safetensors.index.json"}})";
    hub.hub.addFile("openai/whisper-large-v3-turbo", "model.safetensors.index.json", index, false);
    EXPECT_THROW(backend.downloadModel(model, false, {}, {}), platform::inference::ModelFileError);
    EXPECT_EQ(hub.count("/resolve/main/model-0000"), 0);
    // config.json was requested once, and the index copy below holds exactly what was served.
    EXPECT_EQ(hub.count("/resolve/main/config.json"), 1);
    const fs::path folder = *backend.modelFolder(model);
    EXPECT_EQ(readFile(folder / "model.safetensors.index.json"), index);
    EXPECT_FALSE(backend.isModelDownloaded(model));
}

TEST(WhisperModelFolder, ComponentsAreCheckedInOrder) {
    TemporaryDirectory dir;
    EXPECT_FALSE(WhisperTranscriptionModelBackend::hasModelComponents(dir.path()));
    // Configuration files alone are not enough while the weights are missing.
    for (const char* f : {"config.json", "generation_config.json", "preprocessor_config.json"}) writeFile(dir / f, "{}");
    EXPECT_FALSE(WhisperTranscriptionModelBackend::hasModelComponents(dir.path()));
    // The weights present only in the sharded form count as present.
    writeFile(dir / "model.safetensors.index.json", R"({"weight_map":{"w":"model-00001-of-00001.safetensors"}})");
    writeFile(dir / "model-00001-of-00001.safetensors", "x");
    EXPECT_TRUE(WhisperTranscriptionModelBackend::hasModelComponents(dir.path()));
    // Removing config.json fails the check again, even with the weights present.
    fs::remove(dir / "config.json");
    EXPECT_FALSE(WhisperTranscriptionModelBackend::hasModelComponents(dir.path()));
}

TEST(WhisperModelFolder, TokenizerFilesMustBeNonEmptyObjects) {
    struct Case {
        const char* name;
        std::optional<std::string> tokenizer, config;
        bool present;
    };
    const std::vector<Case> cases = {
        {"both fine", R"({"model":{"vocab":{}}})", R"({"eos_token":"x"})", true},
        {"empty tokenizer", "{}", R"({"eos_token":"x"})", false},
        {"tokenizer without model", R"({"added_tokens":[]})", R"({"eos_token":"x"})", false},
        {"tokenizer not JSON", "{nope", R"({"eos_token":"x"})", false},
        {"tokenizer an array", R"([{"model":1}])", R"({"eos_token":"x"})", false},
        {"empty configuration", R"({"model":{}})", "{}", false},
        {"configuration missing", R"({"model":{}})", std::nullopt, false},
        {"tokenizer missing", std::nullopt, R"({"eos_token":"x"})", false},
    };
    for (const auto& c : cases) {
        TemporaryDirectory dir;
        if (c.tokenizer) writeFile(dir / "tokenizer.json", *c.tokenizer);
        if (c.config) writeFile(dir / "tokenizer_config.json", *c.config);
        // tokenizer.json must be a JSON object with a "model" key, tokenizer_config.json must be a
        // non-empty JSON object, and both files must exist.
        EXPECT_EQ(WhisperTranscriptionModelBackend::hasTokenizerFiles(dir.path()), c.present) << c.name;
    }
}

TEST(WhisperSession, DecodingOptionsFollowTheLanguage) {
    const auto automatic = WhisperTranscriptionSession::transcriptionOptions(TranscriptionLanguageID::automatic());
    // Automatic leaves the language unset and lets the decoder detect it, while a chosen code is
    // passed on with detection turned off.
    EXPECT_FALSE(automatic.language.has_value());
    EXPECT_TRUE(automatic.detectLanguage);
    const auto german = WhisperTranscriptionSession::transcriptionOptions(TranscriptionLanguageID("de"));
    EXPECT_EQ(german.language, "de");
    EXPECT_FALSE(german.detectLanguage);
    // Every other option is fixed and the same for both languages.
    for (const auto& o : {automatic, german}) {
        EXPECT_EQ(o.task, pw::DecodingTask::transcribe);
        EXPECT_EQ(o.temperature, 0.0f);
        EXPECT_EQ(o.temperatureIncrementOnFallback, 0.2f);
        EXPECT_EQ(o.temperatureFallbackCount, 5);
        EXPECT_EQ(o.sampleLength, 224);
        EXPECT_EQ(o.topK, 5);
        EXPECT_FALSE(o.skipSpecialTokens);
        EXPECT_FALSE(o.withoutTimestamps);
        EXPECT_TRUE(o.wordTimestamps);
        EXPECT_FALSE(o.maxInitialTimestamp.has_value());
        EXPECT_EQ(o.windowClipTime, 1.0f);
        EXPECT_FALSE(o.suppressBlank);
        EXPECT_TRUE(o.suppressTokens.empty());
        EXPECT_EQ(o.compressionRatioThreshold, 2.4f);
        EXPECT_EQ(o.logProbThreshold, -1.0f);
        EXPECT_EQ(o.firstTokenLogProbThreshold, -1.5f);
        EXPECT_EQ(o.noSpeechThreshold, 0.6f);
    }
}

// Cantonese is offered for every Whisper model; a model whose vocabulary has no <|yue|> (Whisper
// Small; the "tiny" and "scripted" fixtures) writes it as Chinese instead of failing once loaded.
TEST(WhisperSession, CantoneseIsChineseForAModelWithoutItsToken) {
    struct Case {
        const char* fixture;
        const char* chosen;
        const char* decoded;
    };
    const Case cases[] = {
        {"scripted", "yue", "zh"},   {"scripted", "zh", "zh"},   {"scripted", "de", "de"},
        {"scripted", "automatic", "automatic"},                  {"tiny-sharded-f16", "yue", "yue"},
    };
    for (const Case& c : cases) {
        // Only yue changes, and only for the scripted fixture. Other codes and automatic pass
        // through, and the sharded fixture keeps yue.
        WhisperTranscriptionSession session(std::make_shared<pw::WhisperRecognizer>(fixtureFolder(c.fixture)));
        EXPECT_EQ(session.decodingLanguage(TranscriptionLanguageID(c.chosen)), TranscriptionLanguageID(c.decoded))
            << c.fixture << " " << c.chosen;
    }

    // The whole way: the scripted model says its words for Cantonese as it does for Chinese.
    WhisperTranscriptionSession scripted(std::make_shared<pw::WhisperRecognizer>(fixtureFolder("scripted")));
    // 2.5 seconds of a 440 Hz sine at 16 kHz, which is 40000 samples.
    std::vector<float> tone(40000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000.0));
    }
    const NormalizedAudio audio(tone, 16000);
    const auto chinese = scripted.transcribe(audio, TranscriptionLanguageID("zh"), {}, {});
    ASSERT_FALSE(chinese.empty());
    EXPECT_EQ(scripted.transcribe(audio, TranscriptionLanguageID("yue"), {}, {}), chinese);
}

TEST(WhisperSession, UnusableWordsAreDroppedAndTheRestSortedByStart) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    pw::TranscriptionResult first, second;
    first.segments.resize(2);
    // Words are kept when the start is at least 0 and the end is finite and not before the start.
    // Dropped here are the reversed word (2.0 to 1.5), the negative start, the infinite end and
    // the NaN start.
    first.segments[0].words = {{" late", {}, 3.0f, 3.5f}, {" reversed", {}, 2.0f, 1.5f}, {" early", {}, 1.0f, 1.2f}};
    first.segments[1].words = {{" negative", {}, -0.1f, 0.5f}, {" tie-a", {}, 2.0f, 2.1f}, {" endless", {}, 1.0f, inf}};
    second.segments.resize(1);
    // The text keeps its spaces, and the zero-length word from 0.0 to 0.0 is kept.
    second.segments[0].words = {{" tie-b", {}, 2.0f, 2.4f}, {" nan", {}, nan, 1.0f}, {"  spaced ", {}, 0.0f, 0.0f}};
    const auto words = WhisperTranscriptionSession::timedWords({first, second});
    std::vector<std::string> texts;
    for (const auto& w : words) texts.push_back(w.text);
    // Words from every segment of every result are merged and sorted by start. tie-a and tie-b
    // both start at 2.0 and come out in their input order.
    EXPECT_EQ(texts, (std::vector<std::string>{"  spaced ", " early", " tie-a", " tie-b", " late"}));
    // Times are widened from float to double, so the end equals the float 2.1 converted, not the
    // double 2.1.
    EXPECT_DOUBLE_EQ(words[2].endTime, static_cast<double>(2.1f));

    pw::TranscriptionResult bad;
    bad.segments.resize(1);
    // No word survives, which is reported as a transcription failure.
    bad.segments[0].words = {{" reversed", {}, 2.0f, 1.5f}, {" nan", {}, nan, nan}};
    const auto failure = failureOf<TranscriptionFailure>([&] { WhisperTranscriptionSession::timedWords({bad}); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, TranscriptionFailure::transcription("Whisper returned no timestamped words"));
}

TEST(WhisperSession, AudioMustBeAt16kHz) {
    WhisperTranscriptionSession session(std::make_shared<pw::WhisperRecognizer>(fixtureFolder("tiny")));
    // One second at 48 kHz is rejected before any decoding.
    NormalizedAudio audio{std::vector<float>(48000, 0.0f), 48000};
    const auto failure = failureOf<TranscriptionFailure>([&] { session.transcribe(audio, TranscriptionLanguageID("en"), {}, {}); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(std::string(failure->what()), "Transcription failed. Whisper requires 16 kHz audio");
}

TEST(WhisperSession, TranscribesWithTheTinyModel) {
    platform::inference::setComputeThreads(2);  // ctest runs many tests at once
    WhisperTranscriptionSession session(std::make_shared<pw::WhisperRecognizer>(fixtureFolder("tiny")));
    std::vector<float> tone(16000 * 3);
    // Three seconds of a sine tone at 16 kHz.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.2f * static_cast<float>(i));
    const NormalizedAudio audio(tone, 16000);
    try {
        const auto words = session.transcribe(audio, TranscriptionLanguageID::automatic(), {}, {});
        EXPECT_TRUE(std::is_sorted(words.begin(), words.end(),
                                   [](const TimedWord& a, const TimedWord& b) { return a.startTime < b.startTime; }));
        for (const auto& w : words) EXPECT_LE(w.startTime, w.endTime);
    } catch (const TranscriptionFailure& f) {
        // Random weights may say nothing at all; that is the one failure allowed here.
        EXPECT_EQ(f.text(), "Whisper returned no timestamped words");
    }
}
