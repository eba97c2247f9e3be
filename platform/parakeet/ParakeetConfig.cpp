#include "platform/parakeet/ParakeetConfig.h"

#include <yaml-cpp/yaml.h>

#include <cmath>

#include "platform/parakeet/ParakeetRecognizer.h"

namespace platform::parakeet {

namespace {

[[noreturn]] void fail(const std::string& what) { throw RecognizerError("The model configuration " + what); }

YAML::Node child(const YAML::Node& node, const std::string& path, const char* key) {
    if (!node.IsMap()) fail("has no section " + path);
    YAML::Node c = node[key];
    if (!c || c.IsNull()) fail("lacks " + path + (path.empty() ? "" : ".") + key);
    return c;
}

template <typename T>
T value(const YAML::Node& node, const std::string& path, const char* key) {
    YAML::Node c = child(node, path, key);
    try {
        return c.as<T>();
    } catch (const YAML::Exception&) {
        fail("has an unreadable value for " + path + "." + key);
    }
}

template <typename T>
T valueOr(const YAML::Node& node, const char* key, T fallback, const std::string& path) {
    if (!node.IsMap() || !node[key] || node[key].IsNull()) return fallback;
    return value<T>(node, path, key);
}

int positive(int v, const std::string& what) {
    if (v <= 0 || v > (1 << 20)) fail("has an invalid " + what + " (" + std::to_string(v) + ")");
    return v;
}

}  // namespace

int ParakeetConfig::subsamplingStages() const {
    int stages = 0;
    for (int f = subsamplingFactor; f > 1; f /= 2) ++stages;
    return stages;
}

int ParakeetConfig::subsampledFeatures() const {
    int f = featIn;
    for (int i = 0; i < subsamplingStages(); ++i) f = (f - 1) / 2 + 1;
    return f;
}

int ParakeetConfig::encoderFrames(int melFrames) const {
    int t = melFrames;
    for (int i = 0; i < subsamplingStages(); ++i) t = t <= 0 ? 0 : (t - 1) / 2 + 1;
    return t;
}

ParakeetConfig parseParakeetConfig(const std::string& yamlText) {
    YAML::Node root;
    try {
        root = YAML::Load(yamlText);
    } catch (const YAML::Exception& e) {
        fail("is not valid YAML: " + std::string(e.what()));
    }
    if (!root.IsMap()) fail("is not a mapping");
    ParakeetConfig c;
    c.sampleRate = positive(valueOr<int>(root, "sample_rate", 16000, ""), "sample rate");

    const YAML::Node pre = child(root, "", "preprocessor");
    c.melBins = positive(value<int>(pre, "preprocessor", "features"), "number of mel bins");
    const double windowSize = value<double>(pre, "preprocessor", "window_size");
    c.windowStride = value<double>(pre, "preprocessor", "window_stride");
    c.windowLength = positive(static_cast<int>(std::lround(windowSize * c.sampleRate)), "window length");
    c.hopLength = positive(static_cast<int>(std::lround(c.windowStride * c.sampleRate)), "hop length");
    int fft = 1;
    while (fft < c.windowLength) fft *= 2;
    c.nFft = positive(valueOr<int>(pre, "n_fft", fft, "preprocessor"), "FFT size");
    if (c.nFft < c.windowLength) fail("has an FFT shorter than its window");
    const std::string normalize = valueOr<std::string>(pre, "normalize", "per_feature", "preprocessor");
    if (normalize != "per_feature") fail("asks for feature normalisation \"" + normalize + "\", which is not supported");
    if (valueOr<int>(pre, "frame_splicing", 1, "preprocessor") != 1) fail("asks for frame splicing");

    const YAML::Node enc = child(root, "", "encoder");
    c.featIn = positive(value<int>(enc, "encoder", "feat_in"), "encoder input size");
    if (c.featIn != c.melBins) fail("has an encoder input size that differs from the mel bins");
    c.dModel = positive(value<int>(enc, "encoder", "d_model"), "encoder width");
    c.layers = positive(value<int>(enc, "encoder", "n_layers"), "number of encoder layers");
    c.heads = positive(value<int>(enc, "encoder", "n_heads"), "number of heads");
    if (c.dModel % c.heads != 0) fail("has an encoder width that the heads do not divide");
    c.ffExpansion = positive(valueOr<int>(enc, "ff_expansion_factor", 4, "encoder"), "feed-forward expansion");
    c.convKernel = positive(valueOr<int>(enc, "conv_kernel_size", 31, "encoder"), "convolution kernel");
    if (c.convKernel % 2 == 0) fail("has an even convolution kernel");
    c.subsamplingFactor = positive(valueOr<int>(enc, "subsampling_factor", 4, "encoder"), "subsampling factor");
    if ((c.subsamplingFactor & (c.subsamplingFactor - 1)) != 0 || c.subsamplingFactor < 2) {
        fail("has a subsampling factor that is not a power of two");
    }
    c.subsamplingChannels = positive(valueOr<int>(enc, "subsampling_conv_channels", 256, "encoder"),
                                     "subsampling channels");
    c.xscaling = valueOr<bool>(enc, "xscaling", true, "encoder");
    c.useBias = valueOr<bool>(enc, "use_bias", true, "encoder");
    const std::string subsampling = valueOr<std::string>(enc, "subsampling", "striding", "encoder");
    if (subsampling != "dw_striding") fail("asks for subsampling \"" + subsampling + "\", which is not supported");
    const std::string attention = valueOr<std::string>(enc, "self_attention_model", "rel_pos", "encoder");
    if (attention != "rel_pos") fail("asks for attention \"" + attention + "\", which is not supported");
    const std::string norm = valueOr<std::string>(enc, "conv_norm_type", "batch_norm", "encoder");
    if (norm != "batch_norm") fail("asks for convolution norm \"" + norm + "\", which is not supported");
    if (!valueOr<bool>(enc, "untie_biases", true, "encoder")) fail("asks for tied position biases");
    if (enc["att_context_size"] && enc["att_context_size"].IsSequence()) {
        for (const auto& v : enc["att_context_size"]) {
            if (v.IsSequence() || v.as<int>() != -1) fail("asks for limited attention context, which is not supported");
        }
    }

    const YAML::Node dec = child(root, "", "decoder");
    c.vocabSize = positive(value<int>(dec, "decoder", "vocab_size"), "vocabulary size");
    const YAML::Node pred = child(dec, "decoder", "prednet");
    c.predHidden = positive(value<int>(pred, "decoder.prednet", "pred_hidden"), "prediction width");
    c.predLayers = positive(valueOr<int>(pred, "pred_rnn_layers", 1, "decoder.prednet"), "number of LSTM layers");

    const YAML::Node joint = child(root, "", "joint");
    const YAML::Node net = child(joint, "joint", "jointnet");
    c.jointHidden = positive(value<int>(net, "joint.jointnet", "joint_hidden"), "joint width");
    c.jointActivation = valueOr<std::string>(net, "activation", "relu", "joint.jointnet");
    if (c.jointActivation != "relu" && c.jointActivation != "tanh" && c.jointActivation != "sigmoid") {
        fail("asks for joint activation \"" + c.jointActivation + "\", which is not supported");
    }
    c.jointDropout = valueOr<double>(net, "dropout", 0.0, "joint.jointnet") > 0.0;
    const int classes = valueOr<int>(joint, "num_classes", c.vocabSize, "joint");
    if (classes != c.vocabSize) fail("has a joint whose classes differ from the vocabulary");

    std::vector<int> durations;
    const YAML::Node defaults = root["model_defaults"];
    const YAML::Node decoding = root["decoding"];
    YAML::Node list;
    if (defaults && defaults.IsMap() && defaults["tdt_durations"]) list = defaults["tdt_durations"];
    else if (decoding && decoding.IsMap() && decoding["durations"]) list = decoding["durations"];
    if (!list || !list.IsSequence() || list.size() == 0) fail("lacks the TDT durations");
    for (const auto& v : list) {
        int d = 0;
        try {
            d = v.as<int>();
        } catch (const YAML::Exception&) {
            fail("has an unreadable TDT duration");
        }
        if (d < 0 || d > 1000) fail("has an invalid TDT duration");
        durations.push_back(d);
    }
    c.durations = durations;
    const int extra = valueOr<int>(joint, "num_extra_outputs", static_cast<int>(durations.size()), "joint");
    if (extra != static_cast<int>(durations.size())) fail("has a joint whose extra outputs differ from the durations");
    if (decoding && decoding.IsMap() && decoding["greedy"] && decoding["greedy"].IsMap()) {
        c.maxSymbols = valueOr<int>(decoding["greedy"], "max_symbols", 10, "decoding.greedy");
    }
    if (c.maxSymbols < 1) c.maxSymbols = 1;

    const YAML::Node tok = child(root, "", "tokenizer");
    std::string path = value<std::string>(tok, "tokenizer", "model_path");
    if (path.rfind("nemo:", 0) == 0) path = path.substr(5);
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos) path = path.substr(slash + 1);
    if (path.empty()) fail("names no tokenizer model");
    c.tokenizerMember = path;
    return c;
}

}  // namespace platform::parakeet
