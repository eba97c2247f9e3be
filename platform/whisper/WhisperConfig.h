#pragma once
// The sizes and special tokens of a Whisper model, read from the files of its model repository:
// config.json, generation_config.json and preprocessor_config.json. Nothing is assumed that these
// files can say.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::whisper {

class WhisperModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WhisperConfig {
    int vocabSize = 0;
    int numMelBins = 0;
    int dModel = 0;
    int encoderLayers = 0;
    int encoderHeads = 0;
    int encoderFfn = 0;
    int decoderLayers = 0;
    int decoderHeads = 0;
    int decoderFfn = 0;
    int maxSourcePositions = 0;
    int maxTargetPositions = 0;

    static WhisperConfig parse(const std::string& json);
    static WhisperConfig load(const std::filesystem::path& file);
};

struct GenerationConfig {
    int startOfTranscript = -1;  // decoder_start_token_id
    int endOfText = -1;          // eos_token_id
    int noTimestamps = -1;       // no_timestamps_token_id; the first timestamp token follows it
    std::optional<int> transcribe;
    std::optional<int> translate;
    std::map<std::string, int> languages;            // "en" -> id of "<|en|>"
    std::vector<std::pair<int, int>> alignmentHeads;  // (decoder layer, head)
    std::vector<int> suppressTokens;
    std::vector<int> beginSuppressTokens;
    std::optional<int> maxInitialTimestampIndex;

    static GenerationConfig parse(const std::string& json);
    static GenerationConfig load(const std::filesystem::path& file);
};

struct PreprocessorConfig {
    int featureSize = 80;
    int samplingRate = 16000;
    int nFft = 400;
    int hopLength = 160;
    int chunkLength = 30;
    int nSamples = 480000;
    int nbMaxFrames = 3000;

    static PreprocessorConfig parse(const std::string& json);
    static PreprocessorConfig load(const std::filesystem::path& file);
};

// The files a model folder needs, in the order they are checked; each entry lists alternatives,
// any one of which is enough. The weights are one "model.safetensors" or a sharded set named by
// "model.safetensors.index.json".
const std::vector<std::vector<std::string>>& modelComponents();
// True when every component is present (for the sharded form: the index and every shard it names).
bool hasModelComponents(const std::filesystem::path& folder);
bool hasComponent(const std::filesystem::path& folder, const std::vector<std::string>& alternatives);

std::string readTextFile(const std::filesystem::path& file);

}  // namespace platform::whisper
