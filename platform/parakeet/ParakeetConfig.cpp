/*
 * Reads a parsed NeMo model configuration into a ParakeetConfig, checking each size and refusing
 * any setting this engine does not run. Every refusal goes through fail, so it reaches the caller
 * as a RecognizerError whose message starts "The model configuration". The two public entry points
 * wrap read and turn any nemo::NemoError from parsing or key lookups into a RecognizerError too,
 * so callers see one error type. The derived-size methods count the stride-2 subsampling stages
 * from the factor and apply the same rounding-up halving to mel bins and to frames.
 */
#include "platform/parakeet/ParakeetConfig.h"

#include "platform/parakeet/ParakeetRecognizer.h"

namespace platform::parakeet {

namespace {

// Messages are written to follow this prefix, e.g. "The model configuration has an even
// convolution kernel".
[[noreturn]] void fail(const std::string& what) { throw RecognizerError("The model configuration " + what); }

// Accepts 1 through 2^20 (1048576); the upper bound keeps the narrowing cast to int lossless. Zero
// or -3 fails with the value in the message.
int positive(int64_t v, const std::string& what) {
    if (v <= 0 || v > (1 << 20)) fail("has an invalid " + what + " (" + std::to_string(v) + ")");
    return static_cast<int>(v);
}

void require(const nemo::NemoConfig& c, const std::string& path, const std::string& expected) {
    // The expected value doubles as the default, so an absent key passes; only an explicit,
    // different value is refused.
    const std::string v = c.text(path, expected);
    if (v != expected) fail("asks for " + path + " \"" + v + "\", which is not supported");
}

ParakeetConfig read(const nemo::NemoConfig& y) {
    ParakeetConfig c;
    c.sampleRate = positive(y.integer("sample_rate", 16000), "sample rate");
    c.mel = nemo::MelSettings::fromConfig(y, "preprocessor");
    // Only per-feature normalisation is accepted.
    if (c.mel.normalization != nemo::FeatureNormalization::perFeature) fail("asks for features without normalisation");
    c.melBins = c.mel.melBins;
    c.hopLength = c.mel.hopLength;
    c.windowStride = y.number("preprocessor.window_stride");

    c.featIn = positive(y.integer("encoder.feat_in"), "encoder input size");
    // The encoder takes the mel spectrogram directly, so its input width must equal the bin count.
    if (c.featIn != c.melBins) fail("has an encoder input size that differs from the mel bins");
    c.dModel = positive(y.integer("encoder.d_model"), "encoder width");
    c.layers = positive(y.integer("encoder.n_layers"), "number of encoder layers");
    c.heads = positive(y.integer("encoder.n_heads"), "number of heads");
    // The width must split evenly over the heads and each head's size must be even: 1024 with 8
    // heads gives 128 and passes; 96 with 32 heads gives 3 and fails.
    if (c.dModel % c.heads != 0 || (c.dModel / c.heads) % 2 != 0) fail("has heads that do not divide the width");
    c.ffExpansion = positive(y.integer("encoder.ff_expansion_factor", 4), "feed-forward expansion");
    c.convKernel = positive(y.integer("encoder.conv_kernel_size", 31), "convolution kernel");
    if (c.convKernel % 2 == 0) fail("has an even convolution kernel");
    c.subsamplingFactor = positive(y.integer("encoder.subsampling_factor", 4), "subsampling factor");
    // f & (f - 1) is zero only for powers of two (8 & 7 = 0, 6 & 5 = 4); the factor 1 is refused
    // separately.
    if ((c.subsamplingFactor & (c.subsamplingFactor - 1)) != 0 || c.subsamplingFactor < 2) {
        fail("has a subsampling factor that is not a power of two");
    }
    // -1 (NeMo's default) means as many channels as the model is wide.
    const int64_t channels = y.integer("encoder.subsampling_conv_channels", -1);
    // Any value other than -1 still goes through the range check, so -2 fails.
    c.subsamplingChannels = positive(channels == -1 ? c.dModel : channels, "subsampling channels");
    c.xscaling = y.boolean("encoder.xscaling", true);
    c.useBias = y.boolean("encoder.use_bias", true);
    require(y, "encoder.subsampling", "dw_striding");
    require(y, "encoder.self_attention_model", "rel_pos");
    require(y, "encoder.conv_norm_type", "batch_norm");
    if (!y.boolean("encoder.untie_biases", true)) fail("asks for position biases shared by the layers");
    if (y.has("encoder.att_context_size")) {
        std::vector<int64_t> context;
        // A list of lists (several contexts) makes integers throw NemoFormatError, which is
        // reported as unsupported.
        try {
            context = y.integers("encoder.att_context_size");
        } catch (const nemo::NemoFormatError&) {
            fail("asks for several attention contexts, which is not supported");
        }
        // Only unlimited context, every entry -1, is accepted.
        for (int64_t v : context)
            if (v != -1) fail("asks for limited attention context, which is not supported");
    }

    c.vocabSize = positive(y.integer("decoder.vocab_size"), "vocabulary size");
    c.predHidden = positive(y.integer("decoder.prednet.pred_hidden"), "prediction width");
    c.predLayers = positive(y.integer("decoder.prednet.pred_rnn_layers", 1), "number of LSTM layers");
    c.jointHidden = positive(y.integer("joint.jointnet.joint_hidden"), "joint width");
    c.jointActivation = y.text("joint.jointnet.activation", "relu");
    if (c.jointActivation != "relu" && c.jointActivation != "tanh" && c.jointActivation != "sigmoid") {
        fail("asks for joint activation \"" + c.jointActivation + "\", which is not supported");
    }
    // Only whether the dropout layer exists is kept, not its rate.
    c.jointDropout = y.number("joint.jointnet.dropout", 0.0) > 0.0;
    // num_classes defaults to the vocabulary size, so an absent key passes.
    if (y.integer("joint.num_classes", c.vocabSize) != c.vocabSize) fail("has a joint whose classes differ from the vocabulary");

    std::vector<int64_t> durations;
    // model_defaults wins over decoding; when neither key exists the list stays empty and the
    // check below fails.
    if (y.has("model_defaults.tdt_durations")) durations = y.integers("model_defaults.tdt_durations");
    else if (y.has("decoding.durations")) durations = y.integers("decoding.durations");
    if (durations.empty()) fail("lacks the TDT durations");
    c.durations.clear();
    for (int64_t d : durations) {
        // Durations must lie in 0..1000.
        if (d < 0 || d > 1000) fail("has an invalid TDT duration");
        c.durations.push_back(static_cast<int>(d));
    }
    // Defaults to the duration count, so only an explicit mismatch fails: durations {0,1,2,3,4}
    // need 5 extra outputs.
    if (y.integer("joint.num_extra_outputs", static_cast<int64_t>(durations.size())) !=
        static_cast<int64_t>(durations.size())) {
        fail("has a joint whose extra outputs differ from the durations");
    }
    // Clamped to at least one symbol per frame; 0 or a negative value becomes 1.
    c.maxSymbols = static_cast<int>(std::max<int64_t>(1, y.integer("decoding.greedy.max_symbols", 10)));

    // Keeps only the file name: "nemo:" is stripped and then any folder, so
    // "nemo:dir/tokenizer.model" becomes "tokenizer.model".
    std::string path = y.text("tokenizer.model_path");
    if (path.rfind("nemo:", 0) == 0) path = path.substr(5);
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos) path = path.substr(slash + 1);
    if (path.empty()) fail("names no tokenizer model");
    c.tokenizerMember = path;
    return c;
}

}  // namespace

int ParakeetConfig::subsamplingStages() const {
    int stages = 0;
    // Counts halvings until the factor reaches 1: 8 gives 3 stages, 4 gives 2.
    for (int f = subsamplingFactor; f > 1; f /= 2) ++stages;
    return stages;
}

int ParakeetConfig::subsampledFeatures() const {
    int f = featIn;
    // (f - 1) / 2 + 1 rounds the half up: 80 bins over three stages become 40, 20, 10.
    for (int i = 0; i < subsamplingStages(); ++i) f = (f - 1) / 2 + 1;
    return f;
}

int ParakeetConfig::encoderFrames(int melFrames) const {
    int t = melFrames;
    // Same rounding-up halving, with zero or negative input giving 0: 1000 frames become 500, 250,
    // 125; 7 become 4, 2, 1.
    for (int i = 0; i < subsamplingStages(); ++i) t = t <= 0 ? 0 : (t - 1) / 2 + 1;
    return t;
}

ParakeetConfig parakeetConfigFrom(const nemo::NemoConfig& config) {
    try {
        // RecognizerError from fail passes through unchanged; only NemoError needs converting.
        return read(config);
    } catch (const nemo::NemoError& e) {
        throw RecognizerError(e.what());
    }
}

ParakeetConfig parseParakeetConfig(const std::string& yamlText) {
    try {
        // YAML parse errors are converted here as well.
        return read(nemo::NemoConfig::parse(yamlText));
    } catch (const nemo::NemoError& e) {
        throw RecognizerError(e.what());
    }
}

}  // namespace platform::parakeet
