#include "platform/parakeet/ParakeetTensorLayout.h"

#include "platform/nemo/MelFrontEnd.h"
#include "platform/nemo/NemoConfig.h"
#include "platform/parakeet/ParakeetRecognizer.h"

namespace platform::parakeet {

TensorShapes expectedTensorShapes(const std::string& modelConfigYaml) {
    try {
        const nemo::NemoConfig config = nemo::NemoConfig::parse(modelConfigYaml);
        TensorShapes shapes;
        const nemo::MelSettings mel = nemo::MelSettings::fromConfig(config);
        shapes["preprocessor.featurizer.fb"] = {1, mel.melBins, mel.nFFT / 2 + 1};
        shapes["preprocessor.featurizer.window"] = {mel.windowLength};

        // Subsampling: a 3×3 stride-2 convolution, then per further stage a depthwise 3×3 stride-2
        // and a pointwise 1×1 convolution, then a linear layer over channels × remaining mel bins.
        const int64_t d = config.integer("encoder.d_model");
        const int64_t featIn = config.integer("encoder.feat_in");
        const int64_t factor = config.integer("encoder.subsampling_factor", 4);
        int64_t channels = config.integer("encoder.subsampling_conv_channels", -1);
        if (channels <= 0) channels = d;
        const std::string subsampling = config.text("encoder.subsampling", "dw_striding");
        if (subsampling != "dw_striding") throw RecognizerError("Subsampling " + subsampling + " is not supported");
        int stages = 0;
        for (int64_t f = factor; f > 1; f /= 2) {
            if (f % 2) throw RecognizerError("Subsampling factor " + std::to_string(factor) + " is not a power of two");
            ++stages;
        }
        if (stages < 1) throw RecognizerError("Subsampling factor " + std::to_string(factor) + " is not supported");
        const std::string pre = "encoder.pre_encode.";
        shapes[pre + "conv.0.weight"] = {channels, 1, 3, 3};
        shapes[pre + "conv.0.bias"] = {channels};
        int64_t features = featIn;
        features = (features + 2 - 3) / 2 + 1;
        for (int s = 1; s < stages; ++s) {
            const std::string depthwise = pre + "conv." + std::to_string(3 * s - 1) + ".";
            const std::string pointwise = pre + "conv." + std::to_string(3 * s) + ".";
            shapes[depthwise + "weight"] = {channels, 1, 3, 3};
            shapes[depthwise + "bias"] = {channels};
            shapes[pointwise + "weight"] = {channels, channels, 1, 1};
            shapes[pointwise + "bias"] = {channels};
            features = (features + 2 - 3) / 2 + 1;
        }
        shapes[pre + "out.weight"] = {d, channels * features};
        shapes[pre + "out.bias"] = {d};

        const int64_t layers = config.integer("encoder.n_layers");
        const int64_t heads = config.integer("encoder.n_heads");
        if (heads <= 0 || d % heads) throw RecognizerError("encoder.n_heads does not divide encoder.d_model");
        const int64_t ff = d * config.integer("encoder.ff_expansion_factor", 4);
        const int64_t kernel = config.integer("encoder.conv_kernel_size", 31);
        const bool bias = config.boolean("encoder.use_bias", true);
        if (config.text("encoder.self_attention_model", "rel_pos") != "rel_pos") {
            throw RecognizerError("Only relative-position attention is supported");
        }
        if (config.text("encoder.conv_norm_type", "batch_norm") != "batch_norm") {
            throw RecognizerError("Only batch normalisation in the convolution module is supported");
        }
        if (!config.boolean("encoder.untie_biases", true)) throw RecognizerError("Tied attention biases are not supported");
        for (int64_t i = 0; i < layers; ++i) {
            const std::string l = "encoder.layers." + std::to_string(i) + ".";
            auto linear = [&](const std::string& name, int64_t out, int64_t in, bool withBias) {
                shapes[l + name + ".weight"] = {out, in};
                if (withBias) shapes[l + name + ".bias"] = {out};
            };
            auto norm = [&](const std::string& name) {
                shapes[l + name + ".weight"] = {d};
                shapes[l + name + ".bias"] = {d};
            };
            for (const char* block : {"feed_forward1", "feed_forward2"}) {
                norm(std::string("norm_") + block);
                linear(std::string(block) + ".linear1", ff, d, bias);
                linear(std::string(block) + ".linear2", d, ff, bias);
            }
            norm("norm_self_att");
            for (const char* name : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
                linear(std::string("self_attn.") + name, d, d, bias);
            }
            linear("self_attn.linear_pos", d, d, false);
            shapes[l + "self_attn.pos_bias_u"] = {heads, d / heads};
            shapes[l + "self_attn.pos_bias_v"] = {heads, d / heads};
            norm("norm_conv");
            shapes[l + "conv.pointwise_conv1.weight"] = {2 * d, d, 1};
            if (bias) shapes[l + "conv.pointwise_conv1.bias"] = {2 * d};
            shapes[l + "conv.depthwise_conv.weight"] = {d, 1, kernel};
            if (bias) shapes[l + "conv.depthwise_conv.bias"] = {d};
            for (const char* name : {"weight", "bias", "running_mean", "running_var"}) {
                shapes[l + "conv.batch_norm." + name] = {d};
            }
            shapes[l + "conv.pointwise_conv2.weight"] = {d, d, 1};
            if (bias) shapes[l + "conv.pointwise_conv2.bias"] = {d};
            norm("norm_out");
        }

        // Prediction network: the embedding has a row for the blank, then the LSTM layers.
        const int64_t vocab = config.integer("decoder.vocab_size");
        const int64_t hidden = config.integer("decoder.prednet.pred_hidden");
        const int64_t rnnLayers = config.integer("decoder.prednet.pred_rnn_layers", 1);
        shapes["decoder.prediction.embed.weight"] = {vocab + 1, hidden};
        for (int64_t n = 0; n < rnnLayers; ++n) {
            const std::string suffix = "_l" + std::to_string(n);
            const std::string lstm = "decoder.prediction.dec_rnn.lstm.";
            shapes[lstm + "weight_ih" + suffix] = {4 * hidden, hidden};
            shapes[lstm + "weight_hh" + suffix] = {4 * hidden, hidden};
            shapes[lstm + "bias_ih" + suffix] = {4 * hidden};
            shapes[lstm + "bias_hh" + suffix] = {4 * hidden};
        }

        // Joint: the token outputs, the blank, then one output per duration.
        const int64_t joint = config.integer("joint.jointnet.joint_hidden");
        const int64_t classes = config.integer("joint.num_classes", vocab);
        const int64_t extra = config.integer("joint.num_extra_outputs", 0);
        const bool dropout = config.number("joint.jointnet.dropout", 0.0) > 0.0;
        shapes["joint.pred.weight"] = {joint, hidden};
        shapes["joint.pred.bias"] = {joint};
        shapes["joint.enc.weight"] = {joint, d};
        shapes["joint.enc.bias"] = {joint};
        const std::string output = std::string("joint.joint_net.") + (dropout ? "2" : "1") + ".";
        shapes[output + "weight"] = {classes + 1 + extra, joint};
        shapes[output + "bias"] = {classes + 1 + extra};
        return shapes;
    } catch (const nemo::NemoError& e) {
        throw RecognizerError(e.what());
    }
}

}  // namespace platform::parakeet
