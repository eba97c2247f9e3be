/*
 * Maps each supported Whisper model to a hub variant name and a tokenizer repository, and builds
 * on that table a back end that finds, checks, downloads and loads model folders, and a session
 * that runs transcriptions. A folder counts as usable only when the recognizer's components and
 * both tokenizer JSON files are present; isModelDownloaded and makeSession both apply that test.
 * downloadModel fetches the components only when they are absent but fetches the tokenizer files
 * on every call. The session serializes transcriptions behind its mutex, turns the chosen language
 * into decoding options, and converts the recognizer's segment words into sorted TimedWords.
 */
#include "kestu/Transcription/WhisperTranscriptionModelBackend.h"
#include "platform/files/PrivateFiles.h"

#include "kestu/Model/ApplicationFolder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "kestu/Transcription/TranscriptionFailure.h"
#include "platform/hub/HubClient.h"
#include "platform/whisper/WhisperConfig.h"
#include "platform/whisper/WhisperModelDownload.h"
#include "platform/whisper/WhisperRecognizer.h"

namespace kestu {

namespace fs = std::filesystem;
namespace pw = platform::whisper;

namespace {

// One row of the model table: variant is the name handed to the whisper download helpers and
// folder lookup, and tokenizerRepository is the hub repository the tokenizer files come from.
struct WhisperModelEntry {
    TranscriptionModelID id;
    const char* variant;
    const char* tokenizerRepository;
};

// Built once on first use as a function-local static and never changed, so the pointers entryFor
// returns into it stay valid.
const std::vector<WhisperModelEntry>& modelTable() {
    static const std::vector<WhisperModelEntry> table = {
        {TranscriptionModelID::whisperSmall, "small_216MB", "openai/whisper-small"},
        {TranscriptionModelID::whisperLargeV3Turbo, "large-v3-v20240930_turbo_632MB", "openai/whisper-large-v3"},
        {TranscriptionModelID::whisperLargeV3, "large-v3-v20240930_626MB", "openai/whisper-large-v3"},
    };
    return table;
}

// Linear search; gives nothing for any model not in the table, for example a Parakeet model.
const WhisperModelEntry* entryFor(TranscriptionModelID model) {
    for (const auto& e : modelTable()) {
        if (e.id == model) return &e;
    }
    return nullptr;
}

// Turns an absent entry into unsupportedModel, so validateModel and downloadModel fail before
// touching the disk.
const WhisperModelEntry& requireEntry(TranscriptionModelID model) {
    const WhisperModelEntry* e = entryFor(model);
    if (!e) throw TranscriptionModelServiceError::unsupportedModel();
    return *e;
}

// A JSON object with at least one member, read from a file; nothing when the file holds anything
// else. Throws when the file cannot be read.
std::optional<nlohmann::json> readObject(const fs::path& file) {
    // With exceptions turned off, malformed JSON gives a discarded value instead of throwing, so
    // only the file read can throw here.
    auto j = nlohmann::json::parse(pw::readTextFile(file), nullptr, false);
    // An empty object, an array or a scalar is treated the same as unreadable JSON.
    if (j.is_discarded() || !j.is_object() || j.empty()) return std::nullopt;
    return j;
}

}  // namespace

// --- Session --------------------------------------------------------------------------------

WhisperTranscriptionSession::WhisperTranscriptionSession(std::shared_ptr<pw::WhisperRecognizer> engine)
    : whisperEngine(std::move(engine)) {}

pw::DecodingOptions WhisperTranscriptionSession::transcriptionOptions(const TranscriptionLanguageID& language) {
    // Only the exact raw value "automatic" turns detection on; no language is set in that case.
    const bool automatic = language.rawValue == "automatic";
    pw::DecodingOptions o;
    o.task = pw::DecodingTask::transcribe;
    if (!automatic) o.language = language.rawValue;
    o.temperature = 0.0f;
    o.temperatureIncrementOnFallback = 0.2f;
    o.temperatureFallbackCount = 5;
    o.sampleLength = 224;
    o.topK = 5;
    o.detectLanguage = automatic;
    o.skipSpecialTokens = false;
    o.withoutTimestamps = false;
    // Word timestamps are required: timedWords reads only segment words and throws when none of
    // them has usable times.
    o.wordTimestamps = true;
    // Reset and cleared explicitly so that these two fields are empty whatever the struct's
    // defaults are.
    o.maxInitialTimestamp.reset();
    o.windowClipTime = 1.0f;
    o.suppressBlank = false;
    o.suppressTokens.clear();
    o.compressionRatioThreshold = 2.4f;
    o.logProbThreshold = -1.0f;
    o.firstTokenLogProbThreshold = -1.5f;
    o.noSpeechThreshold = 0.6f;
    return o;
}

TranscriptionLanguageID WhisperTranscriptionSession::decodingLanguage(const TranscriptionLanguageID& language) const {
    // Only "yue" is remapped, and only when this session's engine reports that it does not know
    // the language.
    if (language.rawValue == "yue" && !whisperEngine->knowsLanguage("yue")) return TranscriptionLanguageID("zh");
    return language;
}

std::vector<TimedWord> WhisperTranscriptionSession::timedWords(const std::vector<pw::TranscriptionResult>& results) {
    std::vector<TimedWord> words;
    for (const auto& result : results) {
        for (const auto& segment : result.segments) {
            for (const auto& w : segment.words) {
                // Skips a word with a non-finite or negative start, a non-finite end, or an end
                // before its start; a zero-length word is kept. For example, start 1.2 and end 1.1
                // is skipped, while start 1.2 and end 1.2 is kept.
                if (!std::isfinite(w.start) || w.start < 0.0f || !std::isfinite(w.end) || w.start > w.end) continue;
                words.push_back(TimedWord{w.word, static_cast<double>(w.start), static_cast<double>(w.end)});
            }
        }
    }
    // Checked after filtering, so results whose words all have bad times fail the same way as
    // empty results.
    if (words.empty()) throw TranscriptionFailure::transcription("Whisper returned no timestamped words");
    // Sorted by start across all results; the sort is stable, so words with equal starts keep
    // their result-then-segment order.
    std::stable_sort(words.begin(), words.end(), [](const TimedWord& a, const TimedWord& b) { return a.startTime < b.startTime; });
    return words;
}

std::vector<TimedWord> WhisperTranscriptionSession::transcribe(const NormalizedAudio& audio,
                                                               const TranscriptionLanguageID& language,
                                                               std::stop_token stop,
                                                               const WorkAdvancedHandler& advanced) {
    // Held for the whole call, including the engine's work, so a second caller blocks until the
    // first returns or throws.
    std::lock_guard lock(mutex_);
    // Checked under the lock and before any decoding; the samples go to the engine as they are.
    if (audio.sampleRate != 16000) throw TranscriptionFailure::transcription("Whisper requires 16 kHz audio");
    const auto results =
        whisperEngine->transcribe(audio.samples, transcriptionOptions(decodingLanguage(language)), stop, advanced);
    return timedWords(results);
}

// --- Back end -------------------------------------------------------------------------------

WhisperTranscriptionModelBackend::WhisperTranscriptionModelBackend()
    : WhisperTranscriptionModelBackend(defaultDownloadBase()) {}

WhisperTranscriptionModelBackend::WhisperTranscriptionModelBackend(fs::path base, std::string hub)
    : downloadBase(std::move(base)), hubBaseAddress(std::move(hub)) {}

fs::path WhisperTranscriptionModelBackend::defaultDownloadBase() {
    return applicationFolder() / "Models" / "WhisperEngine";
}

std::string WhisperTranscriptionModelBackend::defaultHubBaseAddress() { return platform::hub::HubSettings{}.baseAddress; }

std::optional<fs::path> WhisperTranscriptionModelBackend::modelFolder(TranscriptionModelID model) const {
    const WhisperModelEntry* e = entryFor(model);
    if (!e) return std::nullopt;
    // The path is only computed from downloadBase, the repository constant and the variant;
    // nothing on disk is checked here.
    return pw::variantFolder(downloadBase, pw::kModelRepository, e->variant);
}

bool WhisperTranscriptionModelBackend::hasModelComponents(const fs::path& folder) {
    return pw::hasModelComponents(folder);
}

bool WhisperTranscriptionModelBackend::hasTokenizerFiles(const fs::path& folder) {
    // Any exception from reading either file, such as one for a missing file, becomes false.
    try {
        const auto tokenizer = readObject(folder / "tokenizer.json");
        if (!tokenizer || !tokenizer->contains("model")) return false;
        // tokenizer_config.json is read only after tokenizer.json has passed.
        return readObject(folder / "tokenizer_config.json").has_value();
    } catch (const std::exception&) {
        return false;
    }
}

platform::hub::HubSettings WhisperTranscriptionModelBackend::hubSettings() const {
    platform::hub::HubSettings settings;
    settings.baseAddress = hubBaseAddress;
    settings.userAgent = "Kestu/1.0";
    return settings;
}

void WhisperTranscriptionModelBackend::downloadTokenizerFiles(const std::string& repository, const fs::path& folder,
                                                              std::stop_token stop) const {
    platform::files::createPrivateFolders(folder);
    // The address is the hub's base address, the repository, "/resolve/main/" and the file name.
    const bool validBase = hubBaseAddress.rfind("https://", 0) == 0 || hubBaseAddress.rfind("http://", 0) == 0;
    if (!validBase || repository.empty()) throw TranscriptionModelServiceError::invalidModel();
    const platform::hub::HubClient hub(hubSettings());
    // The two files are fetched one after the other; a failure on the first leaves the second
    // unfetched.
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        try {
            hub.downloadFile(repository, name, folder / name, {}, stop);
        } catch (const platform::hub::HubError& e) {
            // Not-found, unauthorized and HTTP-status errors become invalidModel; every other hub
            // error is rethrown unchanged.
            switch (e.kind()) {
                case platform::hub::HubErrorKind::notFound:
                case platform::hub::HubErrorKind::unauthorized:
                case platform::hub::HubErrorKind::httpStatus:
                    throw TranscriptionModelServiceError::invalidModel();
                default:
                    throw;
            }
        }
    }
}

bool WhisperTranscriptionModelBackend::isModelDownloaded(TranscriptionModelID model) {
    const auto folder = modelFolder(model);
    if (!folder) return false;
    // The component check runs first and short-circuits the tokenizer check.
    return hasModelComponents(*folder) && hasTokenizerFiles(*folder);
}

bool WhisperTranscriptionModelBackend::validateModel(TranscriptionModelID model) {
    // Throws unsupportedModel for a model outside the table, whereas isModelDownloaded just
    // answers false for it.
    requireEntry(model);
    return isModelDownloaded(model);
}

void WhisperTranscriptionModelBackend::downloadModel(TranscriptionModelID model, bool force,
                                                     const DownloadProgressHandler& progress, std::stop_token stop) {
    const WhisperModelEntry& entry = requireEntry(model);
    // Cannot be empty: requireEntry above has already found the entry that modelFolder looks up.
    const fs::path folder = *modelFolder(model);
    // symlink_status also detects a dangling symlink or a plain file at the path, so with force
    // set, whatever is there is removed before anything is fetched.
    if (force && fs::symlink_status(folder).type() != fs::file_type::not_found) fs::remove_all(folder);
    // Components that are already complete are not fetched again.
    if (!hasModelComponents(folder)) {
        pw::downloadVariant(platform::hub::HubClient(hubSettings()), entry.variant, downloadBase, pw::kModelRepository,
                            progress, stop);
    }
    // Runs on every call, even when the components were already complete.
    downloadTokenizerFiles(entry.tokenizerRepository, folder, stop);
}

std::shared_ptr<SpeechTranscriptionSession> WhisperTranscriptionModelBackend::makeSession(TranscriptionModelID model) {
    const auto folder = modelFolder(model);
    // Applies the same completeness test as isModelDownloaded. A model with no folder and an
    // incomplete folder both give invalidModel.
    if (!folder || !hasModelComponents(*folder) || !hasTokenizerFiles(*folder)) {
        throw TranscriptionModelServiceError::invalidModel();
    }
    // Each call loads a new recognizer from the folder, so no two sessions share an engine.
    return std::make_shared<WhisperTranscriptionSession>(std::make_shared<pw::WhisperRecognizer>(*folder));
}

}  // namespace kestu
