/*
 * Loads a Parakeet TDT model from a .nemo archive and runs it over audio. load builds the shared
 * LoadedModel: the tokenizer, a punctuation flag per piece, the mel front end, the encoder and the
 * decoder. The encoder comes either in float32 from the checkpoint or in 8 bits from a separate
 * file. NetworkWindows serves decodeInWindows: encode featurises and encodes a batch of windows
 * and keeps each window's encoder output already projected for the joint, and decode runs greedy
 * TDT decoding on one window. Recognizer::transcribe takes one window or the windowed path by the
 * streaming threshold, then turns the tokens into timed pieces, with the DecoderState's prediction
 * state carried from call to call.
 */
#include "platform/parakeet/ParakeetRecognizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/inference/Blas.h"
#include "platform/inference/FreedMemory.h"
#include "platform/inference/QuantisedProduct.h"
#include "platform/inference/StepClock.h"
#include "platform/inference/TorchCheckpoint.h"
#include "platform/nemo/NemoArchive.h"
#include "platform/nemo/NemoConfig.h"
#include "platform/parakeet/ParakeetEncoderFile.h"
#include "platform/parakeet/ParakeetModel.h"
#include "platform/parakeet/ParakeetWindows.h"

namespace platform::parakeet {

namespace inf = platform::inference;

namespace {

// Loads an archive; the encoder from the 8-bit file when one is given, else from the archive.
std::shared_ptr<const LoadedModel> load(const std::filesystem::path& nemoFile, const std::filesystem::path* encoderFile) {
    try {
        inf::requireComputeBackend();
        const nemo::NemoArchive archive = nemo::NemoArchive::open(nemoFile);
        auto model = std::make_shared<LoadedModel>();
        const std::string configText = archive.configText();
        const nemo::NemoConfig yaml = nemo::NemoConfig::parse(configText);
        model->config = parakeetConfigFrom(yaml);
        const ParakeetConfig& c = model->config;

        const nemo::MemberData tokenizerBytes = archive.read(archive.resolveArtifact(c.tokenizerMember));
        model->tokenizer = nemo::SentencePieceTokenizer::fromBytes(tokenizerBytes.text());
        // The pieces and punctuation tables built next are indexed by token id, so the tokenizer
        // must have exactly vocabSize pieces.
        if (model->tokenizer.size() != c.vocabSize) {
            throw RecognizerError("The tokenizer has " + std::to_string(model->tokenizer.size()) +
                                  " pieces but the model " + std::to_string(c.vocabSize));
        }
        for (int id = 0; id < c.vocabSize; ++id) {
            model->pieces.push_back(model->tokenizer.piece(id));
            // Special pieces never count as punctuation, whatever their text; groupWords uses
            // these flags to join punctuation to the previous word.
            model->punctuation.push_back(!model->tokenizer.isSpecial(id) && isPunctuationPiece(model->pieces.back()));
        }

        // Shared so that each of the lookup's lambdas keeps the checkpoint alive while the encoder
        // and decoder read their weights through them by name and shape.
        auto checkpoint = std::make_shared<const inf::TorchCheckpoint>(archive.checkpoint());
        WeightLookup lookup{[checkpoint](const std::string& name) { return checkpoint->contains(name); },
                            [checkpoint](const std::string& name, const std::vector<int64_t>& shape) {
                                return checkpoint->get(name, shape);
                            },
                            {}};
        model->frontEnd = std::make_unique<nemo::MelFrontEnd>(nemo::MelFrontEnd::fromCheckpoint(c.mel, *checkpoint));
        // Reading the checkpoint's index brought in pages around every tensor; only those of the
        // weights in use need be resident, and they come back as they are read.
        archive.releaseResidentPages();
        // encoderFile is null on the float32 path; the encoder then reads the archive's own
        // weights through the same lookup as the decoder.
        if (encoderFile) {
            model->encoder = std::make_unique<ParakeetEncoder>(c, encoderFileWeights(*encoderFile, nemoFile, configText));
        } else {
            model->encoder = std::make_unique<ParakeetEncoder>(c, lookup);
        }
        model->decoder = std::make_unique<ParakeetDecoder>(c, lookup);
        // Weights read from an archive that was cut or overwritten meanwhile are not the model's.
        checkpoint->checkIntact();
        model->float32WeightBytes = checkpoint->float32Bytes();
        // weightBytes is what the built encoder and decoder hold; float32WeightBytes comes from
        // the checkpoint, whatever the encoder's precision.
        model->weightBytes = model->encoder->weightBytes() + model->decoder->weightBytes();
        return model;
    } catch (const RecognizerError&) {
        throw;
    } catch (const std::exception& e) {
        throw RecognizerError("The Parakeet model " + nemoFile.filename().string() + " could not be loaded: " + e.what());
    }
}

}  // namespace

std::shared_ptr<const LoadedModel> loadModelFile(const std::filesystem::path& nemoFile) { return load(nemoFile, nullptr); }

std::shared_ptr<const LoadedModel> loadModelFile(const std::filesystem::path& nemoFile,
                                                 const std::filesystem::path& encoderFile) {
    inf::requireComputeBackend();
    // Without the processor's 8-bit product instructions the encoder file is not used: the float32
    // path is taken, with one line on the standard error giving the reason.
    if (!inf::quantisedProductsAvailable()) {
        std::fprintf(stderr, "Parakeet: the encoder runs in float32 because %s\n",
                     inf::quantisedProductsUnavailableReason().c_str());
        return load(nemoFile, nullptr);
    }
    return load(nemoFile, &encoderFile);
}

NetworkWindows::NetworkWindows(const LoadedModel& model, inference::AudioSamples samples, bool melContext)
    : model_(model), samples_(samples), melContext_(melContext) {
    // With mel context the whole input's spectrogram is computed once here, and each window later
    // cuts its frames from it instead of featurising its own samples.
    if (melContext_) {
        const inf::EngineStepTimer step(inf::EngineStep::speechFeatures);
        whole_ = model_.frontEnd->logMel(samples_);
    }
}

void NetworkWindows::encode(const std::vector<Window>& windows) {
    const int hop = model_.config.hopLength;
    std::vector<inf::Tensor> feats;
    // emplace at the encoder step ends the feature timing and starts the encoder's, which then
    // runs until the method returns, the projection included.
    std::optional<inf::EngineStepTimer> step(std::in_place, inf::EngineStep::speechFeatures);
    for (const Window& w : windows) {
        if (melContext_) {
            // The window's frames of the whole input's spectrogram, normalised over the window.
            const int64_t first = w.start / hop, count = (w.end - w.start) / hop;
            const int64_t bins = whole_.dim(0), total = whole_.dim(1);
            inf::Tensor cut({bins, count});
            for (int64_t m = 0; m < bins; ++m) {
                std::memcpy(cut.data() + m * count, whole_.data() + m * total + first, sizeof(float) * count);
            }
            // Normalised over this cut only, so the statistics belong to the window even though
            // the spectrogram is shared.
            model_.frontEnd->normalize(cut);
            feats.push_back(std::move(cut));
        } else {
            feats.push_back(model_.frontEnd->features(samples_.slice(w.start, w.end - w.start)));
        }
    }
    // Raw pointers into feats, which stays alive as a local until encodeInPlace has returned.
    std::vector<const float*> mels;
    std::vector<int> frames;
    for (const inf::Tensor& f : feats) {
        mels.push_back(f.data());
        frames.push_back(static_cast<int>(f.dim(1)));
    }
    step.emplace(inf::EngineStep::speechEncoder);
    // Projected for the joint straight from the encoder's workspace, without a copy of its output.
    const std::vector<int64_t> first = model_.encoder->encodeInPlace(mels, frames, work_);
    const int64_t d = model_.config.dModel;
    // Cleared so that index i in frames and decode always means the i-th window of the latest
    // encode call.
    projected_.clear();
    for (size_t i = 0; i < windows.size(); ++i) {
        // encodeInPlace returns one offset per window plus an end: window i's encoder frames are
        // rows first[i] to first[i+1] of work_.x, each dModel wide.
        const int64_t count = first[i + 1] - first[i];
        inf::Tensor f({count, model_.config.jointHidden});
        // A window that yields no encoder frames gets an empty tensor and no projection call.
        if (count > 0) model_.decoder->projectEncoder(work_.x.data() + first[i] * d, count, f.data());
        projected_.push_back(std::move(f));
    }
}

// at() throws std::out_of_range for an index outside the latest encode's batch.
int64_t NetworkWindows::frames(size_t i) const { return projected_.at(i).dim(0); }

std::vector<TdtToken> NetworkWindows::decode(size_t i, int64_t from, int64_t to, TdtState& state) {
    const inf::EngineStepTimer step(inf::EngineStep::speechDecoder);
    return model_.decoder->greedy(projected_.at(i).data(), from, to, state);
}

Recognizer::Recognizer(Configuration configuration, std::shared_ptr<const LoadedModel> model)
    : configuration_(configuration), model_(std::move(model)) {}

Recognizer::~Recognizer() = default;

DecoderState::DecoderState() : impl_(std::make_unique<Impl>()) {}

DecoderState::~DecoderState() = default;

std::unique_ptr<DecoderState> Recognizer::makeDecoderState() const {
    auto state = std::make_unique<DecoderState>();
    // Only the tdt member is set here; the rest of Impl keeps its defaults.
    state->impl().tdt = model_->decoder->initialState();
    return state;
}

RecognitionResult Recognizer::transcribe(inference::AudioSamples samples, DecoderState& state, std::stop_token stop,
                                         const std::function<void(double)>& progress) const {
    const LoadedModel& m = *model_;
    const ParakeetConfig& c = m.config;
    // Threads are set only when configured; 0 leaves the compute threads as they are.
    if (configuration_.threads > 0) inf::setComputeThreads(configuration_.threads);
    RecognitionResult result;
    // A new input starts at its own first frame; the prediction state carries on.
    state.impl().tdt.offset = 0;
    state.impl().tdt.symbols = 0;
    const int64_t n = static_cast<int64_t>(samples.size());
    std::vector<TdtToken> tokens;
    // Normalisation needs two frames at least; anything shorter holds no speech to find.
    if (m.frontEnd->frameCount(n) >= 2) {
        // Checked once before any work; the single-window path then runs without further checks.
        if (stop.stop_requested()) throw CancelledError("The transcription was cancelled");
        // Inputs at or below the threshold always take the whole-spectrogram path, as their only
        // window is the whole input.
        NetworkWindows source(m, samples, configuration_.melContextAcrossChunks || n <= static_cast<int64_t>(configuration_.streamingThresholdSamples));
        // Example: at 16000 samples a second, the default threshold of 480000 is 30 seconds, and a
        // 30-second input is one window from 0 to n decoded over all its frames.
        if (n <= static_cast<int64_t>(configuration_.streamingThresholdSamples)) {
            source.encode({Window{0, n, 0, n}});
            tokens = source.decode(0, 0, source.frames(0), state.impl().tdt);
            if (progress) progress(1.0);
        } else {
            WindowSettings s;
            s.windowSamples = static_cast<int64_t>(configuration_.streamingThresholdSamples);
            // Two seconds of context: 32000 samples at 16 kHz. The minimum seam gap of 1.5 seconds
            // becomes llround(1.5 × 16000) = 24000 samples.
            s.contextSamples = 2 * static_cast<int64_t>(configuration_.sampleRate);
            s.gridSamples = c.samplesPerEncoderFrame();
            s.batch = std::max(1, configuration_.chunkConcurrency);
            s.seamRepair = configuration_.seamRepair;
            s.minimumSeamGapSamples =
                static_cast<int64_t>(std::llround(configuration_.minimumSeamGapSeconds * configuration_.sampleRate));
            tokens = decodeInWindows(n, s, source, state.impl().tdt, stop, progress);
        }
    }
    // A long input's working memory (the encoder's batch of windows, some 70 MB at the real sizes)
    // is freed with its source: its pages go back to the system rather than stay with this thread
    // while the rest of the process (the diarizer) works on.
    if (n > static_cast<int64_t>(configuration_.streamingThresholdSamples)) inf::returnFreedMemory();
    // lastToken records the input's final token id; an input that yields no tokens leaves it as it
    // was.
    if (!tokens.empty()) state.impl().lastToken = tokens.back().id;
    // Example: 480000 samples at 16000 a second give 30 seconds; token frames are turned into
    // seconds by secondsPerEncoderFrame.
    const double duration = static_cast<double>(n) / static_cast<double>(configuration_.sampleRate);
    result.tokenTimings = tokenTimings(tokens, m.pieces, c.secondsPerEncoderFrame(), duration);
    return result;
}

std::vector<WordTiming> Recognizer::wordsFromTokens(const std::vector<TokenTiming>& tokens) const {
    const LoadedModel& m = *model_;
    // The punctuation flags are indexed by token id, and the tokenizer turns each word's ids back
    // into its text.
    return groupWords(tokens, m.punctuation, [&m](const std::vector<int>& ids) { return m.tokenizer.decode(ids); });
}

}  // namespace platform::parakeet
