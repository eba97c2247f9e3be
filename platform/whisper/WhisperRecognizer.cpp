/*
 * Connects a model folder to the decoding loop. Its configs, tokenizer and network are loaded
 * once, and the network is wrapped in a `WindowModel` that computes each window's mel features,
 * encodes them and keeps the decoder's cache. `transcribe` runs the shared decoder under a lock,
 * so calls on one recognizer never overlap.
 */
#include "platform/whisper/WhisperRecognizer.h"

#include "platform/whisper/MelSpectrogram.h"
#include "platform/whisper/WhisperModel.h"
#include "platform/whisper/WhisperTokenizer.h"

namespace platform::whisper {

namespace {

// The network behind the decoding loop: the front end and encoder of the current window and the
// decoder's cache.
class NetworkWindowModel : public WindowModel {
public:
    // `fitting` runs inside the initializer of `mel_`, so a mismatched preprocessor throws before
    // any front-end or mel buffer is sized.
    NetworkWindowModel(WhisperModel& model, const PreprocessorConfig& pre, std::vector<std::pair<int, int>> alignmentHeads)
        : model_(model),
          mel_(fitting(model, pre).featureSize, pre.nFft, pre.hopLength, pre.samplingRate, pre.nSamples),
          melOut_({pre.featureSize, pre.nbMaxFrames}),
          state_(model.newDecoderState()),
          heads_(std::move(alignmentHeads)) {
        // Without alignment heads, take every head of the second half of the decoder.
        if (heads_.empty()) {
            const auto& c = model.config();
            // For example, 32 decoder layers give layers 16 to 31, with every head of each.
            for (int l = c.decoderLayers / 2; l < c.decoderLayers; ++l) {
                for (int h = 0; h < c.decoderHeads; ++h) heads_.emplace_back(l, h);
            }
        }
    }

    // The front end must match the model, checked before its buffers are sized from it.
    static const PreprocessorConfig& fitting(const WhisperModel& model, const PreprocessorConfig& pre) {
        // For example, 480000 samples at a hop of 160 give 3000 frames, which fits a model with
        // 1500 source positions.
        const int frames = pre.nSamples / pre.hopLength;
        if (frames != 2 * model.sourcePositions()) {
            throw WhisperModelError("The model's window of " + std::to_string(model.sourcePositions()) +
                                    " positions does not fit " + std::to_string(frames) + " mel frames");
        }
        if (pre.featureSize != model.config().numMelBins) {
            throw WhisperModelError("The feature extractor's mel bins do not match the model");
        }
        return pre;
    }

    void encodeWindow(const float* samples, int64_t count) override {
        mel_.compute(samples, count, melOut_.data());
        model_.encode(melOut_.data(), encoded_);
        // Each window replaces the cross-attention keys and values and empties the cache, so
        // decoding restarts from position 0.
        model_.setEncoderOutput(state_, encoded_);
    }
    void resetDecoder() override { state_.reset(); }
    void decode(const int* tokens, int count, float* logits) override { model_.decode(state_, tokens, count, logits); }
    std::vector<inference::Tensor> alignmentScores(const std::vector<int>& tokens) override {
        CrossAttentionRecord record;
        record.heads = heads_;
        // One [tokens, sourcePositions] block is created per head, matching the size check in
        // `WhisperModel::decode`.
        for (size_t i = 0; i < heads_.size(); ++i) {
            record.scores.emplace_back(std::vector<int64_t>{static_cast<int64_t>(tokens.size()), model_.sourcePositions()});
        }
        // The cache is emptied and the whole token list decoded again without logits. Afterwards
        // the cache holds exactly these tokens.
        state_.reset();
        model_.decode(state_, tokens.data(), static_cast<int>(tokens.size()), nullptr, &record);
        return std::move(record.scores);
    }
    int maxTokens() const override { return model_.config().maxTargetPositions; }

private:
    WhisperModel& model_;
    MelSpectrogram mel_;
    inference::Tensor melOut_, encoded_;
    DecoderState state_;
    std::vector<std::pair<int, int>> heads_;
};

}  // namespace

// Members are built in declaration order. `special` needs the tokenizer and model, `window` needs
// the model and configs, and `decoder` holds references to `window` and `tokenizer`. `Impl`
// therefore lives behind a pointer so these references stay valid.
struct WhisperRecognizer::Impl {
    explicit Impl(const std::filesystem::path& folder)
        : pre(PreprocessorConfig::load(folder / "preprocessor_config.json")),
          generation(GenerationConfig::load(folder / "generation_config.json")),
          tokenizer(WhisperTokenizer::load(folder / "tokenizer.json")),
          model(WhisperModel::load(folder)),
          special(SpecialTokens::from(generation, tokenizer, model->config().vocabSize)),
          window(*model, pre, generation.alignmentHeads),
          decoder(window, tokenizer, special, pre.samplingRate, pre.hopLength, pre.nSamples) {}

    PreprocessorConfig pre;
    GenerationConfig generation;
    WhisperTokenizer tokenizer;
    std::unique_ptr<WhisperModel> model;
    SpecialTokens special;
    NetworkWindowModel window;
    WhisperDecoder decoder;
};

WhisperRecognizer::WhisperRecognizer(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>(folder)) {}

WhisperRecognizer::~WhisperRecognizer() = default;

bool WhisperRecognizer::knowsLanguage(const std::string& code) const {
    const auto& languages = impl_->special.languages;
    // A model with no language tokens accepts any code.
    return languages.empty() || languages.count(code) > 0;
}

std::vector<TranscriptionResult> WhisperRecognizer::transcribe(inference::AudioSamples samples,
                                                               const DecodingOptions& options, std::stop_token stop,
                                                               const std::function<void()>& windowDone) {
    // The decoder, the window's buffers and the decoder cache are shared by all calls, so whole
    // transcriptions are serialised.
    std::lock_guard lock(mutex_);
    // The result is wrapped as a one-element list.
    return {impl_->decoder.transcribe(samples, options, stop, windowDone)};
}

}  // namespace platform::whisper
