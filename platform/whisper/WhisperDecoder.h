#pragma once
// Long-form transcription with a Whisper model: 30-second windows, each decoded with forced start
// tokens, timestamp rules and temperature fallback, advanced by its last timestamp (or by its last
// word's end when word timing puts that later), with word timestamps from the cross-attention of
// the alignment heads. Every time is clamped to the audio's duration. The network is reached through
// `WindowModel`, so the decoding rules can be exercised with scripted logits.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/inference/AudioSamples.h"
#include "platform/inference/Tensor.h"
#include "platform/whisper/WhisperConfig.h"
#include "platform/whisper/WhisperTokenizer.h"

namespace platform::whisper {

enum class DecodingTask { transcribe, translate };

struct DecodingOptions {
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language;  // a language code such as "en"; absent: detect or English
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;  // tokens sampled per window at most
    int topK = 5;            // candidates when sampling at a temperature above 0
    bool detectLanguage = false;
    bool skipSpecialTokens = false;  // leave special tokens out of the segment texts
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;  // seconds
    float windowClipTime = 1.0f;  // no window starts in the last this many seconds of the audio
    bool suppressBlank = false;
    std::vector<int> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    uint32_t seed = 0;  // of the sampler, so runs are repeatable
};

struct WordTiming {
    std::string word;
    std::vector<int> tokens;
    float start = 0.0f;  // seconds from the start of the audio
    float end = 0.0f;
};

struct TranscriptionSegment {
    int id = 0;
    int seek = 0;  // mel frame where its window started
    float start = 0.0f;
    float end = 0.0f;
    std::string text;
    std::vector<int> tokens;
    float temperature = 0.0f;
    float avgLogProb = 0.0f;
    float compressionRatio = 0.0f;
    float noSpeechProb = 0.0f;
    std::vector<WordTiming> words;
};

struct TranscriptionResult {
    std::string text;
    std::string language;
    std::vector<TranscriptionSegment> segments;
};

// The special tokens of a model, from its generation config and tokenizer.
struct SpecialTokens {
    int vocabSize = 0;
    int startOfTranscript = -1;
    int endOfText = -1;
    int transcribe = -1;
    int translate = -1;
    int noTimestamps = -1;
    int timestampBegin = -1;
    int noSpeech = -1;  // "<|nospeech|>" or "<|nocaptions|>"; -1 when the model has neither
    int blank = -1;     // the token of a single space, when there is one
    std::map<std::string, int> languages;

    static SpecialTokens from(const GenerationConfig& generation, const WhisperTokenizer& tokenizer, int vocabSize);
};

class WindowModel {
public:
    virtual ~WindowModel() = default;
    // Computes the features and the encoder output of one window of `count` 16 kHz samples (at most
    // a window's worth; fewer are padded with silence).
    virtual void encodeWindow(const float* samples, int64_t count) = 0;
    // Forgets the decoded tokens of the current window.
    virtual void resetDecoder() = 0;
    // Appends tokens and writes their logits, [count, vocabSize].
    virtual void decode(const int* tokens, int count, float* logits) = 0;
    // Decodes `tokens` afresh and returns the alignment heads' scaled cross-attention scores, one
    // [tokens, sourcePositions] block per head.
    virtual std::vector<inference::Tensor> alignmentScores(const std::vector<int>& tokens) = 0;
    virtual int maxTokens() const = 0;  // decoder context
};

class TranscriptionCancelled : public std::runtime_error {
public:
    TranscriptionCancelled() : std::runtime_error("The transcription was cancelled") {}
};

class WhisperDecoder {
public:
    WhisperDecoder(WindowModel& model, const WhisperTokenizer& tokenizer, SpecialTokens special,
                   int sampleRate = 16000, int hopLength = 160, int windowSamples = 480000);

    // `windowDone` (when set) is called each time decoding moves on from one window to the next.
    TranscriptionResult transcribe(inference::AudioSamples samples, const DecodingOptions& options,
                                   std::stop_token stop = {}, const std::function<void()>& windowDone = {});

    // One window's decoding at one temperature (exposed for tests).
    struct WindowResult {
        std::vector<int> tokens;  // sampled tokens, without the final <|endoftext|>
        std::string text;
        float temperature = 0.0f;
        float avgLogProb = 0.0f;
        float firstTokenLogProb = 0.0f;
        float noSpeechProb = 0.0f;
        float compressionRatio = 0.0f;
    };
    WindowResult decodeWindow(const DecodingOptions& options, const std::string& language, float temperature);
    WindowResult decodeWithFallback(const DecodingOptions& options, const std::string& language);
    std::string detectLanguage();

    // Masks the logits of the next token after `sampled` (the tokens after the start sequence).
    void applyLogitFilters(std::vector<float>& logits, const std::vector<int>& sampled, const DecodingOptions& options) const;

    static float compressionRatio(const std::string& text);

private:
    int sampleToken(std::vector<float>& logits, float temperature, int topK);
    std::vector<int> startSequence(const DecodingOptions& options, const std::string& language) const;
    void addWordTimestamps(std::vector<TranscriptionSegment>& segments, const std::vector<int>& start, int audioFrames,
                           const std::string& language, double& lastSpeech);

    WindowModel& model_;
    const WhisperTokenizer& tokenizer_;
    SpecialTokens special_;
    int sampleRate_, hop_, windowSamples_, windowFrames_;
    std::mt19937 rng_;
    std::vector<float> logits_;
    std::stop_token stop_;  // of the transcription under way
};

}  // namespace platform::whisper
