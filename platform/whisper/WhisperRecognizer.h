#pragma once
// The on-device Whisper recognizer: loads a model folder in the public Transformers layout
// (config.json, generation_config.json, preprocessor_config.json, model.safetensors or its sharded
// form, tokenizer.json) and turns 16 kHz mono samples into segments with timed words.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/whisper/WhisperConfig.h"
#include "platform/whisper/WhisperDecoder.h"

namespace platform::whisper {

class WhisperRecognizer {
public:
    // Loads the model now; throws WhisperModelError (or inference::ModelFileError) when a file is
    // missing or does not fit.
    explicit WhisperRecognizer(const std::filesystem::path& modelFolder);
    ~WhisperRecognizer();

    // Whether the model's vocabulary holds the language's token ("yue" gives <|yue|>); a model
    // without language tokens (English only) takes any language and ignores it.
    bool knowsLanguage(const std::string& code) const;

    // One transcription at a time; other callers wait. `windowDone` (when set) is called each time
    // decoding moves on from one 30-second window to the next.
    std::vector<TranscriptionResult> transcribe(inference::AudioSamples samples, const DecodingOptions& options,
                                                std::stop_token stop = {}, const std::function<void()>& windowDone = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::mutex mutex_;
};

}  // namespace platform::whisper
