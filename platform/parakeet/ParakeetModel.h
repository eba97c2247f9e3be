#pragma once
// The parts of a loaded Parakeet model and the decoder state, shared by the recognizer's sources.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/nemo/MelFrontEnd.h"
#include "platform/nemo/SentencePieceTokenizer.h"
#include "platform/parakeet/ParakeetConfig.h"
#include "platform/parakeet/ParakeetNetwork.h"
#include "platform/parakeet/ParakeetRecognizer.h"
#include "platform/parakeet/ParakeetWindows.h"

namespace platform::parakeet {

class LoadedModel {
public:
    ParakeetConfig config;
    std::unique_ptr<nemo::MelFrontEnd> frontEnd;
    std::unique_ptr<ParakeetEncoder> encoder;
    std::unique_ptr<ParakeetDecoder> decoder;
    nemo::SentencePieceTokenizer tokenizer;
    std::vector<std::string> pieces;       // by id
    std::vector<char> punctuation;         // by id: joins the previous word
    size_t float32WeightBytes = 0;  // of every tensor in the archive, in float32
    size_t weightBytes = 0;         // held by the encoder, the prediction network and the joint
};

struct DecoderState::Impl {
    TdtState tdt;
    int lastToken = -1;  // -1: none yet (the start of the sequence)
};

// Windows of one input, featurised (cut from one whole-input spectrogram with mel context, else
// each alone), encoded in one batch and projected once for the joint.
class NetworkWindows : public WindowSource {
public:
    NetworkWindows(const LoadedModel& model, inference::AudioSamples samples, bool melContext);
    void encode(const std::vector<Window>& windows) override;
    int64_t frames(size_t i) const override;
    std::vector<TdtToken> decode(size_t i, int64_t from, int64_t to, TdtState& state) override;

private:
    const LoadedModel& model_;
    inference::AudioSamples samples_;
    bool melContext_;
    inference::Tensor whole_;
    EncoderWorkspace work_;
    std::vector<inference::Tensor> projected_;
};

// A piece made only of punctuation (Unicode category P), without the word-start marker.
bool isPunctuationPiece(const std::string& piece);
// A piece holding one of the marks that also end a word: 、。，！？
bool closesWord(const std::string& piece);

// Word grouping over token timings: "▁" starts a word; a punctuation token joins the previous word
// at that word's end, and 、。，！？ also close it. `decode` turns a word's ids into its text.
std::vector<WordTiming> groupWords(const std::vector<TokenTiming>& tokens, const std::vector<char>& punctuation,
                                   const std::function<std::string(const std::vector<int>&)>& decode);

// Seconds of each token: frame × window_stride × subsampling_factor; a duration-0 token spans one
// frame; clamped to [0, durationSeconds].
std::vector<TokenTiming> tokenTimings(const std::vector<TdtToken>& tokens, const std::vector<std::string>& pieces,
                                      double secondsPerFrame, double durationSeconds);

}  // namespace platform::parakeet
