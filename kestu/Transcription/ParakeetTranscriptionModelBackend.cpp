/*
 * Maps the application's Parakeet model ids onto the recognizer's models and serves them from a
 * model store built from `storeRoot` and `hubBaseAddress`. Presence checks, validation, downloads
 * and loading all use the 8-bit encoder precision. makeSession loads the files, wraps them with
 * the per-model configuration in a shared const recognizer, and hands that to a session. The
 * session runs one transcription at a time, each with its own decoder state, and turns the
 * recognizer's token timings into timed words.
 */
#include "kestu/Transcription/ParakeetTranscriptionModelBackend.h"

#include "kestu/Model/ApplicationFolder.h"
#include "kestu/Transcription/TranscriptionFailure.h"
#include "platform/hub/HubClient.h"
#include "platform/parakeet/ParakeetModel.h"  // DecoderState, destroyed here

namespace kestu {

namespace fs = std::filesystem;
namespace pk = platform::parakeet;

namespace {

// Every Parakeet model is downloaded, checked and loaded with its encoder in 8-bit integers; the
// encoder's compute units are the CPU's (there is no GPU path on Linux).
constexpr pk::EncoderPrecision kEncoderPrecision = pk::EncoderPrecision::int8;

// Throws unsupportedModel for any id outside the four Parakeet ids, so validate, download and load
// fail before the store is touched.
pk::Model requireModel(TranscriptionModelID model) {
    const auto m = ParakeetTranscriptionModelBackend::recognizerModel(model);
    if (!m) throw TranscriptionModelServiceError::unsupportedModel();
    return *m;
}

}  // namespace

// --- Session --------------------------------------------------------------------------------

ParakeetTranscriptionSession::ParakeetTranscriptionSession(std::shared_ptr<const pk::Recognizer> recognizer)
    : manager(std::move(recognizer)) {}

std::vector<TimedWord> ParakeetTranscriptionSession::transcribe(const NormalizedAudio& audio,
                                                                const TranscriptionLanguageID& /*language*/,
                                                                std::stop_token stop,
                                                                const WorkAdvancedHandler& advanced) {
    // Held for the whole transcription, so a second caller blocks here until the first one returns
    // or throws.
    std::lock_guard lock(mutex_);
    // A new state for each call, so nothing decoded in one transcription carries into the next
    // even though the recognizer is shared.
    const std::unique_ptr<pk::DecoderState> state = manager->makeDecoderState();
    std::function<void(double)> progress;
    // The recognizer reports a fraction, but WorkAdvancedHandler takes none, so the value is
    // dropped. When `advanced` is empty, `progress` stays empty too.
    if (advanced) progress = [&advanced](double) { advanced(); };
    const pk::RecognitionResult result = manager->transcribe(audio.samples, *state, stop, progress);
    // An empty token list is reported as a transcription failure rather than returned as an empty
    // word list, so audio in which nothing is recognized throws here.
    if (result.tokenTimings.empty()) {
        throw TranscriptionFailure::transcription("Parakeet returned no timestamped words");
    }
    std::vector<TimedWord> words;
    // Token timings are grouped into words by the recognizer, and each word's times are copied
    // unchanged into TimedWord.
    for (const pk::WordTiming& w : manager->wordsFromTokens(result.tokenTimings)) {
        words.push_back(TimedWord{w.word, w.startTime, w.endTime});
    }
    return words;
}

// --- Back end -------------------------------------------------------------------------------

ParakeetTranscriptionModelBackend::ParakeetTranscriptionModelBackend()
    : ParakeetTranscriptionModelBackend(defaultStoreRoot()) {}

// The default constructor passes defaultStoreRoot() here, with the header's default hub address.
ParakeetTranscriptionModelBackend::ParakeetTranscriptionModelBackend(fs::path root, std::string hub)
    : storeRoot(std::move(root)), hubBaseAddress(std::move(hub)) {}

fs::path ParakeetTranscriptionModelBackend::defaultStoreRoot() {
    return applicationFolder() / "Models" / "ParakeetEngine";
}

std::string ParakeetTranscriptionModelBackend::defaultHubBaseAddress() {
    return platform::hub::HubSettings{}.baseAddress;
}

std::optional<pk::Model> ParakeetTranscriptionModelBackend::recognizerModel(TranscriptionModelID model) {
    switch (model) {
        case TranscriptionModelID::parakeetTDT110M: return pk::Model::tdt110M;
        case TranscriptionModelID::parakeetTDTv2: return pk::Model::tdtV2;
        case TranscriptionModelID::parakeetTDTv3: return pk::Model::tdtV3;
        case TranscriptionModelID::parakeetTDTJapanese: return pk::Model::tdtJapanese;
        default: return std::nullopt;
    }
}

pk::Configuration ParakeetTranscriptionModelBackend::configuration(TranscriptionModelID model) {
    // The encoder's width is the model's own (512 for the 110M model, 1024 for the others), so
    // nothing here sizes it.
    pk::Configuration c;
    c.sampleRate = 16000;
    c.streamingThresholdSamples = 480000;
    c.chunkConcurrency = 4;
    // Of the four models, only parakeetTDTv3 runs with mel context across chunks switched off. The
    // threshold above is 30 s of 16 kHz audio (480000 / 16000).
    c.melContextAcrossChunks = model != TranscriptionModelID::parakeetTDTv3;
    c.seamRepair = true;
    c.minimumSeamGapSeconds = 1.5;
    return c;
}

pk::ModelStore ParakeetTranscriptionModelBackend::store() const {
    return pk::ModelStore{storeRoot, hubBaseAddress, ""};
}

// Unlike the other operations, an unknown id answers false instead of throwing, and any store
// exception is swallowed, keeping the interface's never-throws rule.
bool ParakeetTranscriptionModelBackend::isModelDownloaded(TranscriptionModelID model) {
    const auto m = recognizerModel(model);
    if (!m) return false;
    try {
        return pk::isModelPresent(store(), *m, kEncoderPrecision);
    } catch (const std::exception&) {
        return false;
    }
}

bool ParakeetTranscriptionModelBackend::validateModel(TranscriptionModelID model) {
    // Store errors are not caught here, unlike isModelDownloaded, so they reach the caller.
    return pk::isModelValid(store(), requireModel(model), kEncoderPrecision);
}

void ParakeetTranscriptionModelBackend::downloadModel(TranscriptionModelID model, bool force,
                                                      const DownloadProgressHandler& progress, std::stop_token stop) {
    // `force`, `progress` and `stop` are passed through untouched; an unknown id throws before any
    // download starts.
    pk::downloadModel(store(), requireModel(model), force, kEncoderPrecision, progress, stop);
}

std::shared_ptr<SpeechTranscriptionSession> ParakeetTranscriptionModelBackend::makeSession(TranscriptionModelID model) {
    const pk::Model m = requireModel(model);
    auto loaded = pk::loadModel(store(), m, kEncoderPrecision);
    // The loaded files move into the recognizer, which the session's shared pointer keeps alive
    // for as long as the session exists.
    auto recognizer = std::make_shared<const pk::Recognizer>(configuration(model), std::move(loaded));
    return std::make_shared<ParakeetTranscriptionSession>(std::move(recognizer));
}

}  // namespace kestu
