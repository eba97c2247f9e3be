// Kestu's CPU recognizer for NVIDIA's Parakeet TDT models (.nemo archives). It knows nothing of
// Kestu: it keeps its models in a store folder it is given, fetches them from a model hub, loads
// one, and turns 16 kHz mono samples into timed tokens and words.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/inference/AudioSamples.h"

namespace platform::parakeet {

// Every failure of the recognizer: a damaged or missing model, a download, a transcription.
class RecognizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A transcription stopped through its stop token.
class CancelledError : public RecognizerError {
public:
    using RecognizerError::RecognizerError;
};

enum class Model { tdt110M, tdtV2, tdtV3, tdtJapanese };

// How the encoder's weights are held. The archives store float32; with `int8` the encoder's
// products run in 8-bit integers from a file made from the archive and kept beside it.
enum class EncoderPrecision { float32, int8 };

// Where the models live and where they come from: each model is `<root>/models/<repository>/model.nemo`,
// its 8-bit encoder `model.encoder-int8` beside it.
struct ModelStore {
    std::filesystem::path root;
    std::string hubBaseURL;   // the model hub's address (a test points it at a local fake)
    std::string accessToken;  // empty: none sent
};

// The public hub repository that holds the model's archive.
std::string repositoryOf(Model model);
std::filesystem::path modelFile(const ModelStore& store, Model model);
std::filesystem::path encoderFile(const ModelStore& store, Model model);

// Whether the model's files are present: a non-empty model.nemo and, in 8 bits, a non-empty
// 8-bit encoder beside it.
bool isModelPresent(const ModelStore& store, Model model, EncoderPrecision precision);
// Whether the present files are usable: archive, configuration, tensor shapes and tokenizer check
// out without reading the weights, and in 8 bits the 8-bit encoder loads (whole, of this format,
// made from this archive, holding the encoder the configuration describes). A damaged or stale
// file gives false; one that cannot be read at all throws.
bool isModelValid(const ModelStore& store, Model model, EncoderPrecision precision);
// Nothing when the files are present and `force` is not set. Otherwise, in float32: fetches the
// archive through the hub client (replacing a present one). In 8 bits: fetches the archive when it
// is absent or does not check out, then makes the 8-bit encoder from it, so that an absent,
// damaged or stale 8-bit encoder is made again from a good archive without fetching it anew.
// Progress runs once from 0 to 1 over the whole.
void downloadModel(const ModelStore& store, Model model, bool force, EncoderPrecision precision,
                   const std::function<void(double)>& progress, std::stop_token stop = {});

// A model loaded into memory, shareable by several recognizers.
class LoadedModel;
// Loads the model from its store. In 8 bits the encoder is built from the 8-bit file (made again
// from the archive first when it is absent, damaged or stale), unless the processor lacks the
// instructions of the 8-bit products: then the encoder runs in float32 and a line on the standard
// error says so.
std::shared_ptr<const LoadedModel> loadModel(const ModelStore& store, Model model, EncoderPrecision precision);
// The model of one archive with its encoder in float32.
std::shared_ptr<const LoadedModel> loadModelFile(const std::filesystem::path& nemoFile);
// The model of one archive with its encoder's products in 8 bits from `encoderFile`, as loadModel.
std::shared_ptr<const LoadedModel> loadModelFile(const std::filesystem::path& nemoFile,
                                                 const std::filesystem::path& encoderFile);

// How long inputs are processed.
struct Configuration {
    int sampleRate = 16000;
    std::size_t streamingThresholdSamples = 480000;  // longer inputs are split into windows
    int chunkConcurrency = 4;                        // windows encoded in one batch
    bool melContextAcrossChunks = true;
    bool seamRepair = true;
    double minimumSeamGapSeconds = 1.5;
    int threads = 0;  // 0: the cores the process may use
};

struct TokenTiming {
    int tokenID = 0;
    std::string piece;  // the tokenizer's piece, "▁" marking a word start
    double startTime = 0;
    double endTime = 0;
};

struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;
};

// The prediction network's state carried through one transcription.
class DecoderState {
public:
    DecoderState();
    ~DecoderState();
    DecoderState(const DecoderState&) = delete;
    DecoderState& operator=(const DecoderState&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct RecognitionResult {
    std::vector<TokenTiming> tokenTimings;  // empty when nothing was recognised
};

class Recognizer {
public:
    Recognizer(Configuration configuration, std::shared_ptr<const LoadedModel> model);
    ~Recognizer();

    // A fresh state sized for the loaded model.
    std::unique_ptr<DecoderState> makeDecoderState() const;
    // The whole input in one call; long inputs are windowed inside. Cancellable between windows.
    RecognitionResult transcribe(inference::AudioSamples samples, DecoderState& state,
                                 std::stop_token stop = {},
                                 const std::function<void(double)>& progress = {}) const;
    // Groups tokens into words: "▁" starts a word, punctuation joins the previous one.
    std::vector<WordTiming> wordsFromTokens(const std::vector<TokenTiming>& tokens) const;

private:
    Configuration configuration_;
    std::shared_ptr<const LoadedModel> model_;
};

} // namespace platform::parakeet
