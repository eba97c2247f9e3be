/*
 * Reads a model folder's three JSON configuration files into WhisperConfig, GenerationConfig and
 * PreprocessorConfig, and checks whether the folder holds every file a model needs. Each load
 * reads the whole file through readTextFile and hands the text to parse. The checks raise
 * WhisperModelError with the file's name. Weights count as present either as one file or as an
 * index whose shards all exist.
 */
#include "platform/whisper/WhisperConfig.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/inference/SafeTensors.h"

namespace platform::whisper {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readTextFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened fails here; otherwise its whole content is returned as one
    // string.
    if (!in) throw WhisperModelError("Cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// The library's parse exception is wrapped so that a syntax error surfaces as a WhisperModelError
// prefixed with the file name. Valid JSON that is an array or a number is refused as well.
json parseObject(const std::string& text, const char* what) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        throw WhisperModelError(std::string(what) + " is not valid JSON: " + e.what());
    }
    if (!j.is_object()) throw WhisperModelError(std::string(what) + " is not a JSON object");
    return j;
}

// The value is read as 64-bit before the range check, and the accepted range tops out at one
// billion, so the cast to int is exact. minimum defaults to 1; token ids pass 0.
int requiredInt(const json& j, const char* key, const char* what, int minimum = 1) {
    if (!j.contains(key) || !j[key].is_number_integer()) {
        throw WhisperModelError(std::string(what) + " has no integer \"" + key + "\"");
    }
    const auto v = j[key].get<int64_t>();
    if (v < minimum || v > 1'000'000'000) throw WhisperModelError(std::string(what) + ": \"" + key + "\" is out of range");
    return static_cast<int>(v);
}

// A missing or non-integer value gives nullopt rather than an error.
std::optional<int> optionalInt(const json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
    return j[key].get<int>();
}

// Non-integer entries are dropped silently, and a missing or non-array key gives an empty list.
std::vector<int> intList(const json& j, const char* key) {
    std::vector<int> out;
    if (j.contains(key) && j[key].is_array()) {
        for (const auto& v : j[key]) {
            if (v.is_number_integer()) out.push_back(v.get<int>());
        }
    }
    return out;
}

}  // namespace

WhisperConfig WhisperConfig::parse(const std::string& text) {
    const char* what = "config.json";
    json j = parseObject(text, what);
    WhisperConfig c;
    c.vocabSize = requiredInt(j, "vocab_size", what);
    c.numMelBins = requiredInt(j, "num_mel_bins", what);
    c.dModel = requiredInt(j, "d_model", what);
    c.encoderLayers = requiredInt(j, "encoder_layers", what);
    c.encoderHeads = requiredInt(j, "encoder_attention_heads", what);
    c.encoderFfn = requiredInt(j, "encoder_ffn_dim", what);
    c.decoderLayers = requiredInt(j, "decoder_layers", what);
    c.decoderHeads = requiredInt(j, "decoder_attention_heads", what);
    c.decoderFfn = requiredInt(j, "decoder_ffn_dim", what);
    c.maxSourcePositions = requiredInt(j, "max_source_positions", what);
    c.maxTargetPositions = requiredInt(j, "max_target_positions", what);
    // Each head must get a whole share of d_model: 512 with 8 heads gives 64 per head, while 512
    // with 6 heads is refused.
    if (c.dModel % c.encoderHeads != 0 || c.dModel % c.decoderHeads != 0) {
        throw WhisperModelError("config.json: d_model is not a multiple of the number of attention heads");
    }
    // A missing key passes. Any present value other than the string "gelu", including a
    // non-string, is refused.
    if (j.contains("activation_function") && j["activation_function"] != "gelu") {
        throw WhisperModelError("config.json: unsupported activation function " + j["activation_function"].dump());
    }
    // Only the value true is refused; false, any other value or a missing key passes.
    if (j.contains("scale_embedding") && j["scale_embedding"] == true) {
        throw WhisperModelError("config.json: scaled embeddings are not supported");
    }
    return c;
}

WhisperConfig WhisperConfig::load(const fs::path& file) { return parse(readTextFile(file)); }

GenerationConfig GenerationConfig::parse(const std::string& text) {
    const char* what = "generation_config.json";
    json j = parseObject(text, what);
    GenerationConfig g;
    g.startOfTranscript = requiredInt(j, "decoder_start_token_id", what, 0);
    g.noTimestamps = requiredInt(j, "no_timestamps_token_id", what, 0);
    // The id may be a single integer or a non-empty array, of which only the first entry is used;
    // any other form fails below.
    if (j.contains("eos_token_id") && j["eos_token_id"].is_number_integer()) {
        g.endOfText = j["eos_token_id"].get<int>();
    } else if (j.contains("eos_token_id") && j["eos_token_id"].is_array() && !j["eos_token_id"].empty()) {
        g.endOfText = j["eos_token_id"][0].get<int>();
    } else {
        throw WhisperModelError("generation_config.json has no \"eos_token_id\"");
    }
    if (j.contains("task_to_id") && j["task_to_id"].is_object()) {
        g.transcribe = optionalInt(j["task_to_id"], "transcribe");
        g.translate = optionalInt(j["task_to_id"], "translate");
    }
    if (j.contains("lang_to_id") && j["lang_to_id"].is_object()) {
        for (auto it = j["lang_to_id"].begin(); it != j["lang_to_id"].end(); ++it) {
            std::string key = it.key();
            // Only keys wrapped in "<|" and "|>" with at least one character between them are
            // kept, stored under the inner text. "<|en|>" (size 6) yields substr(2, 2), "en".
            // Other keys and non-integer ids are skipped.
            if (key.size() > 4 && key.rfind("<|", 0) == 0 && key.substr(key.size() - 2) == "|>" && it.value().is_number_integer()) {
                g.languages[key.substr(2, key.size() - 4)] = it.value().get<int>();
            }
        }
    }
    if (j.contains("alignment_heads") && j["alignment_heads"].is_array()) {
        for (const auto& pair : j["alignment_heads"]) {
            // Entries that are not pairs of two integers are skipped rather than failing the file.
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() && pair[1].is_number_integer()) {
                g.alignmentHeads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
            }
        }
    }
    g.suppressTokens = intList(j, "suppress_tokens");
    g.beginSuppressTokens = intList(j, "begin_suppress_tokens");
    g.maxInitialTimestampIndex = optionalInt(j, "max_initial_timestamp_index");
    return g;
}

GenerationConfig GenerationConfig::load(const fs::path& file) { return parse(readTextFile(file)); }

PreprocessorConfig PreprocessorConfig::parse(const std::string& text) {
    const char* what = "preprocessor_config.json";
    json j = parseObject(text, what);
    PreprocessorConfig p;
    p.featureSize = requiredInt(j, "feature_size", what);
    // Optional keys keep the struct's defaults when absent, but a key that is present must still
    // be an integer in range.
    if (j.contains("sampling_rate")) p.samplingRate = requiredInt(j, "sampling_rate", what);
    if (j.contains("n_fft")) p.nFft = requiredInt(j, "n_fft", what, 2);
    if (j.contains("hop_length")) p.hopLength = requiredInt(j, "hop_length", what);
    if (j.contains("chunk_length")) p.chunkLength = requiredInt(j, "chunk_length", what);
    if (p.samplingRate != 16000) throw WhisperModelError("preprocessor_config.json: only 16 kHz models are supported");
    // The window, its frames and the FFT size the front end's buffers: each is bounded here (a
    // window of at most 10 minutes, frames of at most a second) rather than sized from any number.
    const int64_t window = int64_t(p.chunkLength) * p.samplingRate;
    if (window > int64_t(600) * p.samplingRate) throw WhisperModelError("preprocessor_config.json: \"chunk_length\" is out of range");
    p.nSamples = static_cast<int>(window);
    // An explicit n_samples replaces the computed window and is bounded the same way.
    if (j.contains("n_samples")) p.nSamples = requiredInt(j, "n_samples", what);
    if (p.nSamples > 600 * p.samplingRate) throw WhisperModelError("preprocessor_config.json: \"n_samples\" is out of range");
    if (p.nFft > p.samplingRate) throw WhisperModelError("preprocessor_config.json: \"n_fft\" is out of range");
    if (p.hopLength > p.samplingRate) throw WhisperModelError("preprocessor_config.json: \"hop_length\" is out of range");
    // For example, 480,000 samples with a hop of 160 gives 3000 frames.
    p.nbMaxFrames = p.nSamples / p.hopLength;
    return p;
}

PreprocessorConfig PreprocessorConfig::load(const fs::path& file) { return parse(readTextFile(file)); }

// Each inner list is one required component whose names are alternatives; the weights may be one
// file or a shard index. The static list is built once, on the first call.
const std::vector<std::vector<std::string>>& modelComponents() {
    static const std::vector<std::vector<std::string>> components = {
        {"config.json"},
        {"generation_config.json"},
        {"preprocessor_config.json"},
        {"model.safetensors", "model.safetensors.index.json"},
    };
    return components;
}

namespace {

// True only when the index names at least one shard and each shard sits next to the index as a
// regular file. An unreadable index or any exception thrown while checking counts as absent, not
// as an error.
bool shardsPresent(const fs::path& index) {
    try {
        const auto shards = inference::readShardIndex(index);
        if (shards.empty()) return false;
        for (const auto& [shard, weights] : shards) {
            if (!fs::is_regular_file(index.parent_path() / shard)) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool hasComponent(const fs::path& folder, const std::vector<std::string>& alternatives) {
    // With the error_code form, a path that cannot be examined counts as missing instead of
    // throwing.
    std::error_code ec;
    for (const auto& name : alternatives) {
        const fs::path p = folder / name;
        if (!fs::is_regular_file(p, ec)) continue;
        // ".index.json" has 11 characters, so only a longer name counts as an index. An index
        // counts only when its shards exist; otherwise the next alternative is tried.
        if (name.size() > 11 && name.substr(name.size() - 11) == ".index.json") {
            if (shardsPresent(p)) return true;
            continue;
        }
        return true;
    }
    return false;
}

bool hasModelComponents(const fs::path& folder) {
    for (const auto& component : modelComponents()) {
        if (!hasComponent(folder, component)) return false;
    }
    return true;
}

}  // namespace platform::whisper
